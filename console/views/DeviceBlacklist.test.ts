import { beforeEach, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

const api = vi.hoisted(() => ({ getDeviceBlacklist: vi.fn(), addDeviceBlacklist: vi.fn(), deleteDeviceBlacklist: vi.fn() }))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import DeviceBlacklist from './DeviceBlacklist.vue'
import { box, toast } from '../testing/toolkit'

beforeEach(() => {
  for (const f of [...Object.values(api), ...Object.values(toast), box.confirm]) f.mockReset()
  api.getDeviceBlacklist.mockResolvedValue({
    data: [{ id: 3, device_fp: 'abcd1234', reason: '', is_active: false, created_at: '2026-01-01' }],
  })
  api.addDeviceBlacklist.mockResolvedValue({ data: {} })
  api.deleteDeviceBlacklist.mockResolvedValue({ data: {} })
  document.body.innerHTML = ''
})

async function openDialog() {
  const w = mount(DeviceBlacklist, { attachTo: document.body })
  await flushPromises()
  await w.findAll('button').find((b) => b.text() === '添加')!.trigger('click')
  await flushPromises()
  const [fp, reason] = [...document.querySelectorAll<HTMLInputElement>('.el-dialog input')]
  const type = (el: HTMLInputElement, v: string) => {
    el.value = v
    el.dispatchEvent(new Event('input'))
  }
  const submit = async () => {
    ;[...document.querySelectorAll<HTMLButtonElement>('.el-dialog button')].find((b) => b.textContent?.trim() === '添加')!.click()
    await flushPromises()
  }
  return { w, fp, reason, type, submit }
}

test.each([
  // a pasted fingerprint goes as it was checked, without the spaces around it
  ['  ab12  ', '', { device_fp: 'ab12' }],
  ['ab12', '刷机', { device_fp: 'ab12', reason: '刷机' }],
])('fingerprint %j with reason %j sends %j', async (fpText, reasonText, body) => {
  const { fp, reason, type, submit } = await openDialog()
  type(fp, fpText)
  type(reason, reasonText)
  await submit()
  expect(api.addDeviceBlacklist).toHaveBeenCalledWith(body)
  expect(toast.success).toHaveBeenCalledWith('添加成功')
  expect(api.getDeviceBlacklist).toHaveBeenCalledTimes(2)
})

test('a fingerprint of spaces is refused; a failed add keeps the dialog and its input', async () => {
  const { fp, type, submit } = await openDialog()
  type(fp, '   ')
  await submit()
  expect(toast.warning).toHaveBeenCalledWith('设备指纹不能为空')
  expect(api.addDeviceBlacklist).not.toHaveBeenCalled()

  api.addDeviceBlacklist.mockRejectedValueOnce(new Error('timeout'))
  type(fp, 'ff00')
  await submit()
  expect(toast.error).toHaveBeenCalledWith('添加失败')
  expect(fp.value).toBe('ff00')
})

test('an inactive ban is grey 失效 and can still be removed after confirming', async () => {
  const w = mount(DeviceBlacklist)
  await flushPromises()
  const tag = w.find('tbody .el-tag')
  expect(tag.text()).toBe('失效')
  expect(tag.classes()).toContain('el-tag--info')
  box.confirm.mockResolvedValueOnce('confirm')
  await w.findAll('button').find((b) => b.text() === '移除')!.trigger('click')
  await flushPromises()
  expect(box.confirm).toHaveBeenCalledWith('移除设备「abcd1234...」？', '确认', expect.anything())
  expect(api.deleteDeviceBlacklist).toHaveBeenCalledWith(3)
  expect(toast.success).toHaveBeenCalledWith('已移除')
})
