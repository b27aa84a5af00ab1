import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'

const api = vi.hoisted(() => ({ getBlacklist: vi.fn(), addBlacklist: vi.fn(), deleteBlacklist: vi.fn() }))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Blacklist from './Blacklist.vue'
import { box, click, dialog, dialogButton, dialogInput, toast, type } from '../testing/toolkit'

enableAutoUnmount(afterEach)
// Mounting the toolkit's tables and dialogs is slow on a busy machine.
vi.setConfig({ testTimeout: 30000 })

const entries = [
  { id: 1, type: 'hwid', value: 'HW-1', reason: '共享', created_at: '2026-01-01 10:00:00' },
  { id: 2, type: 'fingerprint', value: '9.9.9.9', reason: '', created_at: 'x' },
]
const refused = (detail: string) => Object.assign(new Error('x'), { response: { status: 400, data: { detail } } })

beforeEach(() => {
  for (const f of [...Object.values(api), ...Object.values(toast), box.confirm]) f.mockReset()
  api.getBlacklist.mockResolvedValue({ data: entries })
  document.body.innerHTML = ''
})

async function mountView() {
  const w = mount(Blacklist, { attachTo: document.body })
  await flushPromises()
  return w
}
const button = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text)!
const input = dialogInput

describe('list', () => {
  test('tags hwid as 硬件码 and any other type as IP', async () => {
    const w = await mountView()
    const tags = w.findAll('.el-table__body .el-tag').map((t) => t.text())
    expect(tags).toEqual(['硬件码', 'IP'])
  })
})

describe('add dialog', () => {
  test('refuses a blank value, sends the value trimmed without an empty reason, then clears all but the type', async () => {
    api.addBlacklist.mockResolvedValue({ data: {} })
    const w = await mountView()
    await button(w, '添加').trigger('click')
    await flushPromises()
    await click(dialog().querySelectorAll<HTMLElement>('.el-radio')[1])
    await type(input('HWID 或 IP 地址'), '   ')
    await click(dialogButton('添加'))
    expect(toast.warning).toHaveBeenCalledWith('值不能为空')
    expect(api.addBlacklist).not.toHaveBeenCalled()

    await type(input('HWID 或 IP 地址'), ' 10.0.0.8 ')
    await click(dialogButton('添加'))
    expect(api.addBlacklist).toHaveBeenCalledWith({ type: 'ip', value: '10.0.0.8' })
    expect(toast.success).toHaveBeenCalledWith('添加成功')
    expect(api.getBlacklist).toHaveBeenCalledTimes(2)

    await button(w, '添加').trigger('click')
    await flushPromises()
    expect(input('HWID 或 IP 地址').value).toBe('')
    expect(dialog().querySelector('.el-radio.is-checked')?.textContent?.trim()).toBe('IP')
  })

  test('a refused add keeps the dialog and its input; 取消 keeps the input for the next opening', async () => {
    api.addBlacklist.mockRejectedValueOnce(refused('已存在'))
    const w = await mountView()
    await button(w, '添加').trigger('click')
    await flushPromises()
    await type(input('HWID 或 IP 地址'), 'HW-9')
    await type(input('可选'), '测试')
    await click(dialogButton('添加'))
    expect(api.addBlacklist).toHaveBeenCalledWith({ type: 'hwid', value: 'HW-9', reason: '测试' })
    expect(toast.error).toHaveBeenCalledWith('已存在')
    expect(api.getBlacklist).toHaveBeenCalledTimes(1)

    await click(dialogButton('取消'))
    await button(w, '添加').trigger('click')
    await flushPromises()
    expect(input('HWID 或 IP 地址').value).toBe('HW-9')
    expect(input('可选').value).toBe('测试')
  })
})

describe('removal', () => {
  test('cancelling the question sends nothing; a refused removal shows the server text and does not reload', async () => {
    const w = await mountView()
    box.confirm.mockRejectedValueOnce('cancel')
    await button(w, '移除').trigger('click')
    await flushPromises()
    expect(box.confirm).toHaveBeenCalledWith('移除「HW-1」？', '确认', expect.objectContaining({ confirmButtonText: '确定' }))
    expect(api.deleteBlacklist).not.toHaveBeenCalled()

    box.confirm.mockResolvedValueOnce('confirm')
    api.deleteBlacklist.mockRejectedValueOnce(new Error('Network Error'))
    await button(w, '移除').trigger('click')
    await flushPromises()
    expect(api.deleteBlacklist).toHaveBeenCalledWith(1)
    expect(toast.error).toHaveBeenCalledWith('操作失败')
    expect(api.getBlacklist).toHaveBeenCalledTimes(1)
  })
})
