// The new keys stay on screen until the operator closes them with a button.
import { afterEach, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { dialog } from '../../testing/toolkit'
import ResultDialog from './ResultDialog.vue'

enableAutoUnmount(afterEach)
vi.setConfig({ testTimeout: 30000 })

test('"生成完成" ignores Escape and a click outside; "关闭" closes it', async () => {
  const w = mount(ResultDialog, { props: { visible: true, keys: ['KEY-1', 'KEY-2'] }, attachTo: document.body })
  await flushPromises()
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape' }))
  document.querySelector<HTMLElement>('.el-overlay-dialog')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
  document.querySelector<HTMLElement>('.el-overlay-dialog')!.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }))
  document.querySelector<HTMLElement>('.el-overlay-dialog')!.click()
  await flushPromises()
  expect(dialog()?.textContent).toContain('成功生成 2 张卡密')
  ;[...dialog().querySelectorAll('button')].find((b) => b.textContent?.trim() === '关闭')!.click()
  await flushPromises()
  expect(w.emitted('update:visible')).toEqual([[false]])
})
