import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { box, click, dialog, dialogButton, toast } from '../testing/toolkit'

const api = vi.hoisted(() => ({
  getFileDistributionSoftware: vi.fn(),
  getLuaScripts: vi.fn(),
  uploadLuaScript: vi.fn(),
  replaceLuaScript: vi.fn(),
  deleteLuaScript: vi.fn(),
  getLuaScriptContent: vi.fn(),
  saveLuaScriptContent: vi.fn(),
}))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import LuaScripts from './LuaScripts.vue'

enableAutoUnmount(afterEach)
// Mounting the toolkit's tables and dialogs is slow on a busy machine.
vi.setConfig({ testTimeout: 30000 })

const versions = [
  { id: 11, version: '1', description: '初始', file_url: 'https://h/f/abc.LUA?sig=1.2', checksum: '0123456789abcdef', is_force_update: true, created_at: 'not a date' },
  { id: 12, version: '2', description: '', file_url: 'https://h/f/tool.exe', checksum: '', is_force_update: false, created_at: '' },
  { id: 13, version: '3', description: '', file_url: '', checksum: 'ff', is_force_update: false, created_at: '' },
]

beforeEach(() => {
  for (const f of [...Object.values(api), ...Object.values(toast), box.confirm]) f.mockReset()
  api.getFileDistributionSoftware.mockResolvedValue({ data: [{ id: 4, name: '云端脚本库', instance_id: 'inst-4' }] })
  api.getLuaScripts.mockResolvedValue({ data: versions })
  document.body.innerHTML = ''
})

async function mountView() {
  const w = mount(LuaScripts, { attachTo: document.body })
  await flushPromises()
  return w
}
const rows = (w: VueWrapper) => w.findAll('.el-table__body-wrapper tr')
const cellTexts = (w: VueWrapper, row: number) => rows(w)[row].findAll('td').map((td) => td.text())

test('opening selects the first instance and shows its versions by the display rules', async () => {
  const w = await mountView()
  expect(api.getLuaScripts).toHaveBeenCalledWith({ software_id: 4 })
  expect(cellTexts(w, 0).slice(0, 6)).toEqual(['v1', '初始', 'abc.LUA', '0123456789ab…', '强制', 'not a date'])
  expect(cellTexts(w, 1).slice(2, 6)).toEqual(['tool.exe', '…', '—', '—'])
  expect(cellTexts(w, 2)[2]).toBe('—')
  // only the text file offers 编辑 (the fixed column renders its buttons in a second table)
  const editable = w.findAll('.el-table__body-wrapper tr').map((r) => r.findAll('button').some((b) => b.text() === '编辑'))
  expect(editable).toEqual([true, false, false])
})

test('without file-distribution instances the bar is disabled with its hint and nothing can be uploaded', async () => {
  api.getFileDistributionSoftware.mockResolvedValue({ data: [] })
  const w = await mountView()
  expect(w.find('.instance-bar .is-disabled').exists()).toBe(true)
  expect(w.find('.instance-bar').text()).toContain('当前租户没有 file_distribution 实例')
  expect(w.find('.instance-bar__hint').text()).toBe('先在「实例管理」里把某个实例的 strategy 设为 file_distribution')
  const upload = w.findAll('button').find((b) => b.text() === '上传新版本')!
  expect(upload.attributes('disabled')).toBeDefined()
  // "刷新" stays available; with no instance chosen it leaves the table empty and sends nothing.
  const refresh = w.findAll('button').find((b) => b.text() === '刷新')!
  expect(refresh.attributes('disabled')).toBeUndefined()
  await refresh.trigger('click')
  await flushPromises()
  expect(api.getLuaScripts).not.toHaveBeenCalled()
  expect(rows(w)).toHaveLength(0)
})

test('upload without a file is refused before sending', async () => {
  const w = await mountView()
  await w.findAll('button').find((b) => b.text() === '上传新版本')!.trigger('click')
  await flushPromises()
  await click(dialogButton('上传'))
  expect(toast.warning).toHaveBeenCalledWith('请选择文件')
  expect(api.uploadLuaScript).not.toHaveBeenCalled()
})

test('upload and replace share one busy flag; an upload that ends after 覆盖 was opened leaves that dialog open', async () => {
  let finish!: () => void
  api.uploadLuaScript.mockReturnValue(new Promise((r) => (finish = () => r({ data: {} }))))
  const w = await mountView()
  await w.findAll('button').find((b) => b.text() === '上传新版本')!.trigger('click')
  await flushPromises()
  const input = dialog().querySelector('input[type=file]') as HTMLInputElement
  Object.defineProperty(input, 'files', { value: [new File(['print(1)'], 'a.lua')] })
  input.dispatchEvent(new Event('change'))
  await click(dialogButton('上传'))
  expect(api.uploadLuaScript).toHaveBeenCalledTimes(1)
  await click(dialogButton('取消'))

  await rows(w)[1].findAll('button').find((b) => b.text() === '覆盖')!.trigger('click')
  await flushPromises()
  expect(dialog().querySelector('.el-dialog__title')!.textContent).toBe('覆盖 v2')
  expect(dialogButton('保存').classList.contains('is-loading')).toBe(true)
  await click(dialogButton('保存'))
  expect(api.replaceLuaScript).not.toHaveBeenCalled()

  finish()
  await flushPromises()
  expect(toast.success).toHaveBeenCalledWith('上传成功')
  expect(api.getLuaScripts).toHaveBeenCalledTimes(2)
  expect(dialog().querySelector('.el-dialog__title')!.textContent).toBe('覆盖 v2')
  expect(dialogButton('保存').classList.contains('is-loading')).toBe(false)
})

describe('editor', () => {
  async function openEditor(w: VueWrapper) {
    await rows(w)[0].findAll('button').find((b) => b.text() === '编辑')!.trigger('click')
    await flushPromises()
    return dialog().querySelector('textarea') as HTMLTextAreaElement
  }
  const toolbar = () =>
    [...dialog().querySelector('.editor-toolbar')!.children].map((c) => c.textContent!.replace(/\s+/g, ' ').trim()).join(' | ')
  const ctrlS = (el: HTMLElement) => {
    const e = new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true })
    el.dispatchEvent(e)
    return e
  }

  test('shows statistics, saves only after a change, marks 未保存/已保存 and reloads the versions', async () => {
    api.getLuaScriptContent.mockResolvedValue({ data: { ok: true, content: 'print(1)\n' } })
    api.saveLuaScriptContent.mockResolvedValue({ data: { ok: true } })
    const w = await mountView()
    const area = await openEditor(w)
    expect(api.getLuaScriptContent).toHaveBeenCalledWith(11)
    expect(dialog().querySelector('.el-dialog__title')!.textContent).toBe('编辑 abc.LUA')
    expect(toolbar()).toBe('abc.LUA · 2 行 · 9 字符 · 9 B')
    expect(dialogButton('保存').disabled).toBe(true)

    const unchanged = ctrlS(area)
    await flushPromises()
    expect(unchanged.defaultPrevented).toBe(true)
    expect(api.saveLuaScriptContent).not.toHaveBeenCalled()

    area.value = '中文'
    area.dispatchEvent(new Event('input'))
    await flushPromises()
    expect(toolbar()).toBe('abc.LUA · 1 行 · 2 字符 · 6 B | 未保存')
    ctrlS(area)
    await flushPromises()
    expect(api.saveLuaScriptContent).toHaveBeenCalledWith(11, { content: '中文' })
    expect(toolbar()).toBe('abc.LUA · 1 行 · 2 字符 · 6 B | 已保存')
    expect(toast.success).toHaveBeenCalledWith('已保存')
    expect(api.getLuaScripts).toHaveBeenCalledTimes(2)
    expect(dialogButton('保存').disabled).toBe(true)
  })

  test.each([
    [async () => ({ data: { ok: false } }), '加载失败'],
    [async () => Promise.reject(Object.assign(new Error('x'), { response: { status: 404, data: { detail: '文件不存在' } } })), '文件不存在'],
    [async () => Promise.reject(new Error('Network Error')), '加载文件内容失败'],
  ])('a failed load (case %#) shows its error text in place of the text', async (answer, text) => {
    api.getLuaScriptContent.mockImplementation(answer)
    const w = await mountView()
    await openEditor(w)
    expect(dialog().querySelector('.editor-error')!.textContent).toBe(text)
    expect(dialog().querySelector('textarea')).toBeNull()
    expect(dialogButton('保存').disabled).toBe(true)
  })

  test('text typed while a save runs stays unsaved: the editor is clean only when its text is what was sent', async () => {
    api.getLuaScriptContent.mockResolvedValue({ data: { ok: true, content: '' } })
    let answer!: () => void
    api.saveLuaScriptContent.mockReturnValue(new Promise((r) => (answer = () => r({ data: { ok: true } }))))
    const w = await mountView()
    const area = await openEditor(w)
    const type = async (text: string) => {
      area.value = text
      area.dispatchEvent(new Event('input'))
      await flushPromises()
    }
    await type('a = 1')
    ctrlS(area)
    await flushPromises()
    await type('a = 12')
    answer()
    await flushPromises()
    expect(api.saveLuaScriptContent).toHaveBeenCalledWith(11, { content: 'a = 1' })
    expect(toolbar()).toContain('未保存')
    expect(toolbar()).not.toContain('已保存')
    expect(dialogButton('保存').disabled).toBe(false)
  })

  test('an answer with ok false on save shows 保存失败 and keeps the change mark', async () => {
    api.getLuaScriptContent.mockResolvedValue({ data: { ok: true, content: '' } })
    api.saveLuaScriptContent.mockResolvedValue({ data: { ok: false } })
    const w = await mountView()
    const area = await openEditor(w)
    area.value = 'x'
    area.dispatchEvent(new Event('input'))
    await flushPromises()
    await click(dialogButton('保存'))
    expect(toast.error).toHaveBeenCalledWith('保存失败')
    expect(toolbar()).toContain('未保存')
    expect(api.getLuaScripts).toHaveBeenCalledTimes(1)
  })
})
