// The cloud variables and announcements views share their shape: a software list, a table,
// a dialog whose edit never carries the software, and bodies that leave optional keys out.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { ElSelect } from 'element-plus'
import { box, click, dialog, dialogButton, toast } from '../testing/toolkit'

const api = vi.hoisted(() => ({
  getSoftware: vi.fn(),
  getCloudVars: vi.fn(),
  createCloudVar: vi.fn(),
  updateCloudVar: vi.fn(),
  deleteCloudVar: vi.fn(),
  getAnnouncements: vi.fn(),
  createAnnouncement: vi.fn(),
  updateAnnouncement: vi.fn(),
  deleteAnnouncement: vi.fn(),
}))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import CloudVars from './CloudVars.vue'
import Announcements from './Announcements.vue'

enableAutoUnmount(afterEach)
// Mounting the toolkit's tables and dialogs is slow on a busy machine.
vi.setConfig({ testTimeout: 30000 })

const software = [
  { id: 1, name: '星辰加速器' },
  { id: 2, name: '幻影助手' },
]

beforeEach(() => {
  for (const f of [...Object.values(api), ...Object.values(toast), box.confirm]) f.mockReset()
  api.getSoftware.mockResolvedValue({ data: software })
  api.getCloudVars.mockResolvedValue({
    data: [
      { id: 5, key: 'notice_url', value: 'https://x', software_id: 1 },
      { id: 6, key: 'orphan', value: '', software_id: 77 },
    ],
  })
  api.getAnnouncements.mockResolvedValue({
    data: [
      { id: 3, title: '春节', content: 'a', is_active: true, software_id: null, created_at: '2026-01-01 08:00' },
      { id: 4, title: '发布', content: 'b', is_active: false, software_id: 2, created_at: 'raw' },
      { id: 8, title: '旧', content: 'c', is_active: true, software_id: 0, created_at: '' },
      { id: 9, title: '孤', content: 'd', is_active: true, software_id: 42, created_at: '' },
    ],
  })
  document.body.innerHTML = ''
})

async function mountView(view: typeof CloudVars | typeof Announcements) {
  const w = mount(view, { attachTo: document.body })
  await flushPromises()
  return w
}
const column = (w: VueWrapper, index: number) =>
  w.findAll('.el-table__body tr').map((r) => r.findAll('td')[index].text())
const button = (w: VueWrapper, text: string, row?: number) =>
  (row === undefined ? w : w.findAll('.el-table__body tr')[row]).findAll('button').find((b) => b.text() === text)!
const labels = () => [...dialog().querySelectorAll('.el-form-item__label')].map((l) => l.textContent)
async function fill(selector: string, text: string) {
  const el = dialog().querySelector(selector) as HTMLInputElement
  el.value = text
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}

describe('cloud variables', () => {
  test('names the software or "#id"; the filter adds software_id and clearing drops it', async () => {
    const w = await mountView(CloudVars)
    expect(column(w, 3)).toEqual(['星辰加速器', '#77'])
    expect(api.getCloudVars.mock.calls[0]).toEqual([undefined])
    w.findComponent(ElSelect).vm.$emit('update:modelValue', 2)
    await flushPromises()
    w.findComponent(ElSelect).vm.$emit('update:modelValue', undefined)
    await flushPromises()
    expect(api.getCloudVars.mock.calls.slice(1)).toEqual([[{ software_id: 2 }], [undefined]])
  })

  test('a new variable goes to the first software with the key trimmed and the value as typed; blank keys are refused', async () => {
    api.createCloudVar.mockResolvedValue({ data: {} })
    const w = await mountView(CloudVars)
    await click(button(w, '新增变量'))
    expect(labels()).toEqual(['软件', 'Key', 'Value'])
    await fill('.el-form-item:nth-child(2) input', '   ')
    await click(dialogButton('确定'))
    expect(toast.warning).toHaveBeenCalledWith('Key 不能为空')
    await fill('.el-form-item:nth-child(2) input', ' k ')
    await fill('textarea', ' v ')
    await click(dialogButton('确定'))
    expect(api.createCloudVar).toHaveBeenCalledWith({ software_id: 1, key: 'k', value: ' v ' })
    expect(toast.success).toHaveBeenCalledWith('操作成功')
    expect(api.getCloudVars).toHaveBeenCalledTimes(2)
  })

  test('editing offers no software and sends key and value only; a refusal keeps the dialog open', async () => {
    api.updateCloudVar.mockRejectedValueOnce(Object.assign(new Error('x'), { response: { status: 409, data: { detail: 'Key 已存在' } } }))
    const w = await mountView(CloudVars)
    await click(button(w, '编辑', 0))
    expect(labels()).toEqual(['Key', 'Value'])
    await fill('.el-form-item:nth-child(1) input', ' notice_url ')
    await fill('textarea', 'line1\nline2')
    await click(dialogButton('确定'))
    expect(api.updateCloudVar).toHaveBeenCalledWith(5, { key: 'notice_url', value: 'line1\nline2' })
    expect(toast.error).toHaveBeenCalledWith('Key 已存在')
    expect(dialog().querySelector('textarea')!.value).toBe('line1\nline2')
  })

  test('without a software list the labels read "#id" and a new variable goes to software 0', async () => {
    api.getSoftware.mockRejectedValue(new Error('Network Error'))
    api.createCloudVar.mockResolvedValue({ data: {} })
    const w = await mountView(CloudVars)
    expect(toast.error).toHaveBeenCalledWith('加载软件列表失败')
    expect(column(w, 3)).toEqual(['#1', '#77'])
    await click(button(w, '新增变量'))
    await fill('.el-form-item:nth-child(2) input', 'k')
    await click(dialogButton('确定'))
    expect(api.createCloudVar).toHaveBeenCalledWith({ software_id: 0, key: 'k', value: '' })
  })
})

describe('announcements', () => {
  test('global for null or 0, the name, or "#id"; created_at as sent', async () => {
    const w = await mountView(Announcements)
    expect(column(w, 3)).toEqual(['全局', '幻影助手', '全局', '#42'])
    expect(column(w, 4)).toEqual(['2026-01-01 08:00', 'raw', '', ''])
  })

  test('a new announcement without a software sends no software_id key', async () => {
    api.createAnnouncement.mockResolvedValue({ data: {} })
    const w = await mountView(Announcements)
    await click(button(w, '新建公告'))
    expect(labels()).toEqual(['标题', '内容', '软件'])
    await fill('.el-form-item:nth-child(1) input', '  ')
    await click(dialogButton('确定'))
    expect(toast.warning).toHaveBeenCalledWith('标题不能为空')
    await fill('.el-form-item:nth-child(1) input', ' 通知 ')
    await click(dialogButton('确定'))
    expect(api.createAnnouncement.mock.calls[0][0]).toStrictEqual({ title: ' 通知 ', content: '' })
  })

  test('editing sends title and content only', async () => {
    api.updateAnnouncement.mockResolvedValue({ data: {} })
    const w = await mountView(Announcements)
    await click(button(w, '编辑', 1))
    expect(labels()).toEqual(['标题', '内容'])
    await click(dialogButton('确定'))
    expect(api.updateAnnouncement.mock.calls[0]).toStrictEqual([4, { title: '发布', content: 'b' }])
  })

  test('enable/disable sends is_active alone and flips the row without reloading; a refusal leaves it', async () => {
    api.updateAnnouncement.mockResolvedValueOnce({ data: {} }).mockRejectedValueOnce(new Error('Network Error'))
    const w = await mountView(Announcements)
    await click(button(w, '启用', 1))
    expect(api.updateAnnouncement).toHaveBeenCalledWith(4, { is_active: true })
    expect(column(w, 2)[1]).toBe('启用')
    expect(button(w, '禁用', 1)).toBeDefined()
    expect(toast.success).toHaveBeenCalledWith('已更新')
    await click(button(w, '禁用', 0))
    expect(toast.error).toHaveBeenCalledWith('操作失败')
    expect(column(w, 2)[0]).toBe('启用')
    expect(api.getAnnouncements).toHaveBeenCalledTimes(1)
  })
})

describe('deleting a row', () => {
  const cases = [
    { view: CloudVars, del: api.deleteCloudVar, list: api.getCloudVars, id: 5, question: '删除变量「notice_url」？' },
    { view: Announcements, del: api.deleteAnnouncement, list: api.getAnnouncements, id: 3, question: '删除公告「春节」？' },
  ]
  test.each(cases)('asks "$question", deletes, toasts 已删除 and reloads; a refusal shows the server text', async (c) => {
    box.confirm.mockResolvedValue('confirm')
    c.del.mockResolvedValueOnce({}).mockRejectedValueOnce({ response: { status: 409, data: { detail: '正在使用' } } })
    const w = await mountView(c.view)
    await click(button(w, '删除', 0))
    expect(box.confirm).toHaveBeenCalledWith(c.question, '确认', expect.anything())
    expect(c.del).toHaveBeenCalledWith(c.id)
    expect(toast.success).toHaveBeenCalledWith('已删除')
    expect(c.list).toHaveBeenCalledTimes(2)

    await click(button(w, '删除', 0))
    expect(toast.error).toHaveBeenCalledWith('正在使用')
    expect(c.list).toHaveBeenCalledTimes(2)
  })
})
