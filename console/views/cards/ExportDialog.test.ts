import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

const api = vi.hoisted(() => ({ getCards: vi.fn() }))
vi.mock('../../api/admin', () => api)
vi.setConfig({ testTimeout: 60000 })
vi.mock('element-plus', async (orig) => (await import('../../testing/toolkit')).withSpies(orig))

import ExportDialog from './ExportDialog.vue'
import { toast } from '../../testing/toolkit'

/**
 * The shell's bridge as the page sees it, with the file facility: texts built part by part by
 * handle; `answer` decides what save_text_file resolves to (it sees the whole text as `content`).
 */
function fakeShell(answer: (args: Record<string, unknown>) => unknown) {
  const calls: Array<[string, Record<string, unknown>]> = []
  const files = new Map<string, string>()
  let next = 0
  window.__VANTORY_SHELL__ = {
    invoke: async (name: string, args: Record<string, unknown> = {}) => {
      switch (name) {
        case 'begin_text_file':
          files.set(`t${++next}`, '')
          return `t${next}`
        case 'append_text_file':
          if (!files.has(String(args.file))) throw '保存文件失败：导出已结束'
          files.set(String(args.file), files.get(String(args.file)) + String(args.content))
          return null
        case 'discard_text_file':
          files.delete(String(args.file))
          return null
        case 'save_text_file': {
          const content = 'file' in args ? files.get(String(args.file)) : args.content
          files.delete(String(args.file))
          calls.push([name, { suggestedName: args.suggestedName, content }])
          return answer(args)
        }
      }
      throw `命令不可用：${name}`
    },
    listen: async () => () => undefined,
  }
  return Object.assign(calls, { open: () => files.size })
}

const cards = (n: number, from = 1) =>
  Array.from({ length: n }, (_, i) => ({ id: from + i, key: `K-${from + i}`, software_name: 'App', status: 'unused', duration_unit: 'day', duration_value: 1, unbind_count: 0 }))

async function exportWith(format: 'CSV' | 'TXT', props: Record<string, unknown> = {}) {
  const w = mount(ExportDialog, {
    attachTo: document.body,
    props: { visible: true, filters: { software_id: 4, status: 'unused', keyword: ' x ' }, total: 3, instanceName: 'App', ...props },
  })
  await flushPromises()
  const radio = Array.from(document.querySelectorAll<HTMLElement>('.el-radio')).find((r) => r.textContent?.includes(format))!
  radio.querySelector('input')!.click()
  await flushPromises()
  Array.from(document.querySelectorAll<HTMLButtonElement>('.el-dialog__footer button')).find((b) => b.textContent?.trim() === '导出')!.click()
  await flushPromises()
  await flushPromises()
  return w
}

beforeEach(() => {
  api.getCards.mockReset()
  for (const f of Object.values(toast)) f.mockReset()
  document.body.innerHTML = ''
})
afterEach(() => {
  delete window.__VANTORY_SHELL__
})

describe('export dialog', () => {
  it('fetches the shown filter in pages of 500, saves the TXT through the shell and toasts the count', async () => {
    api.getCards.mockResolvedValue({ data: { items: cards(3), total: 3 } })
    const calls = fakeShell(() => '/home/op/卡密.txt')
    const w = await exportWith('TXT')
    expect(api.getCards).toHaveBeenCalledWith({ software_id: 4, status: 'unused', keyword: ' x ', page: 1, page_size: 500 })
    expect(calls).toHaveLength(1)
    const [name, args] = calls[0]
    expect(name).toBe('save_text_file')
    expect(args.content).toBe('K-1\nK-2\nK-3\n')
    expect(args.suggestedName).toMatch(/^卡密-App-未使用-\d{8}-\d{6}\.txt$/)
    expect(toast.success).toHaveBeenCalledTimes(1)
    expect(JSON.stringify(toast.success.mock.calls[0][0].message.children)).toContain('已导出 3 张卡密')
    expect(toast.warning).not.toHaveBeenCalled()
    expect(w.emitted('update:visible')?.at(-1)).toEqual([false])
    expect(calls.open()).toBe(0)
  })

  it('a cancelled save dialog says nothing; a total that changed is reported after saving', async () => {
    api.getCards.mockResolvedValue({ data: { items: cards(2), total: 2 } })
    fakeShell(() => null)
    await exportWith('CSV')
    expect(toast.success).not.toHaveBeenCalled()
    expect(toast.error).not.toHaveBeenCalled()
    expect(toast.warning).not.toHaveBeenCalled()

    api.getCards
      .mockResolvedValueOnce({ data: { items: cards(500), total: 501 } })
      .mockResolvedValueOnce({ data: { items: cards(2, 500), total: 502 } })
    const calls = fakeShell(() => '/tmp/x.csv')
    await exportWith('CSV')
    expect(String(calls[0][1].content).split('\r\n').length - 2).toBe(501)
    expect(toast.warning).toHaveBeenCalledWith('导出期间卡密数量有变化，请核对')
  })

  it('a failed page or a refused save shows one error toast and writes nothing', async () => {
    api.getCards.mockRejectedValue({ response: { status: 500, data: { detail: '数据库忙' } } })
    const calls = fakeShell(() => '/tmp/x.csv')
    await exportWith('CSV')
    expect(toast.error).toHaveBeenCalledWith('数据库忙')
    expect(calls).toHaveLength(0)
    // What was written before the failure is not left in the shell.
    expect(calls.open()).toBe(0)

    api.getCards.mockResolvedValue({ data: { items: cards(1), total: 1 } })
    fakeShell(() => Promise.reject('保存文件失败：Permission denied'))
    await exportWith('CSV')
    expect(toast.error).toHaveBeenLastCalledWith('保存文件失败：Permission denied')
    expect(toast.success).not.toHaveBeenCalled()

    // A shell that refuses the text (over its bound) ends the export with its own words.
    const full = fakeShell(() => '/tmp/x.csv')
    const invoke = window.__VANTORY_SHELL__!.invoke
    window.__VANTORY_SHELL__!.invoke = async (name, args) =>
      name === 'append_text_file' && String(args?.content).includes('K-1,') ? Promise.reject('保存文件失败：内容超过 256 MB') : invoke(name, args)
    await exportWith('CSV')
    expect(toast.error).toHaveBeenLastCalledWith('保存文件失败：内容超过 256 MB')
    expect(full).toHaveLength(0)
  })
})
