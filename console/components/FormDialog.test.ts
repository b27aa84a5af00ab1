// A stray click outside or Escape must not throw away what was typed in a dialog.
import { afterEach, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'

vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import { ElInput } from 'element-plus'
import FormDialog from './FormDialog.vue'
import { box, dialog, resetToolkit, type } from '../testing/toolkit'

enableAutoUnmount(afterEach)
vi.setConfig({ testTimeout: 30000 })

function mountDialog(preset = '') {
  const visible = ref(false)
  const text = ref(preset)
  const Host = defineComponent({
    setup: () => () =>
      h(FormDialog, { visible: visible.value, 'onUpdate:visible': (v: boolean) => (visible.value = v), title: '新建公告', confirmText: '确定' }, () =>
        h(ElInput, { modelValue: text.value, 'onUpdate:modelValue': (v: string) => (text.value = v) }),
      ),
  })
  mount(Host, { attachTo: document.body })
  return { visible, text }
}
const escape = async () => {
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape' }))
  await flushPromises()
}

test.each([
  ['typed text: Escape asks first and keeps the dialog when the answer is no', 'reject', true],
  ['typed text: Escape asks first and closes when the answer is yes', 'resolve', false],
])('%s', async (_, answer, stays) => {
  resetToolkit()
  if (answer === 'resolve') box.confirm.mockResolvedValue('confirm')
  else box.confirm.mockRejectedValue('cancel')
  const d = mountDialog('preset')
  d.visible.value = true
  await flushPromises()
  await type(dialog().querySelector('input')!, 'preset and more')
  await escape()
  expect(box.confirm).toHaveBeenCalledWith('放弃未保存的内容？', '提示', expect.objectContaining({ type: 'warning' }))
  expect(!!dialog()).toBe(stays)
})

test('nothing typed: Escape closes without a question; "取消" never asks', async () => {
  resetToolkit()
  const d = mountDialog('preset')
  d.visible.value = true
  await flushPromises()
  await escape()
  expect(dialog()).toBeUndefined()
  d.visible.value = false
  await flushPromises()
  d.visible.value = true
  await flushPromises()
  await type(dialog().querySelector('input')!, 'typed')
  ;[...dialog().querySelectorAll('button')].find((b) => b.textContent?.trim() === '取消')!.click()
  await flushPromises()
  expect(dialog()).toBeUndefined()
  expect(box.confirm).not.toHaveBeenCalled()
})
