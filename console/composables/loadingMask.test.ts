import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { defineComponent, h, nextTick, ref, withDirectives } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { MASK_DELAY_MS, vLoading } from './loadingMask'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

async function wait(ms: number): Promise<void> {
  vi.advanceTimersByTime(ms)
  await flushPromises()
}

function masked() {
  const loading = ref(false)
  const Box = defineComponent({ setup: () => () => withDirectives(h('div', { class: 'box' }, 'rows'), [[vLoading, loading.value]]) })
  const wrapper = mount(Box, { attachTo: document.body })
  // The test harness keeps timers of its own.
  const ownTimers = vi.getTimerCount()
  const timersLeft = () => vi.getTimerCount() - ownTimers
  const maskShown = () => {
    const mask = (wrapper.element as HTMLElement).querySelector<HTMLElement>('.el-loading-mask')
    return !!mask && mask.style.display !== 'none'
  }
  return { loading, wrapper, maskShown, timersLeft }
}

test('a load that ends before the delay never draws the mask', async () => {
  const { loading, wrapper, maskShown, timersLeft } = masked()
  loading.value = true
  await nextTick()
  await wait(MASK_DELAY_MS - 10)
  expect(maskShown()).toBe(false)
  loading.value = false
  await nextTick()
  await wait(5 * MASK_DELAY_MS)
  expect(maskShown()).toBe(false)
  expect(timersLeft()).toBe(0)
  wrapper.unmount()
})

test('a longer load draws the mask until it ends, and the next load waits its delay again', async () => {
  const { loading, wrapper, maskShown } = masked()
  loading.value = true
  await nextTick()
  await wait(MASK_DELAY_MS)
  expect(maskShown()).toBe(true)

  loading.value = false
  await nextTick()
  // The toolkit's fade-out and its removal of the mask.
  await wait(1000)
  expect(maskShown()).toBe(false)

  loading.value = true
  await nextTick()
  await wait(MASK_DELAY_MS / 2)
  expect(maskShown()).toBe(false)
  await wait(MASK_DELAY_MS)
  expect(maskShown()).toBe(true)
  wrapper.unmount()
})

test('a view left while loading leaves no timer and no mask behind', async () => {
  const { loading, wrapper, timersLeft } = masked()
  loading.value = true
  await nextTick()
  wrapper.unmount()
  expect(timersLeft()).toBe(0)
  vi.advanceTimersByTime(5 * MASK_DELAY_MS)
  expect(document.querySelector('.el-loading-mask')).toBeNull()
})
