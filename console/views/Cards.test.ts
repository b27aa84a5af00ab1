import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { box, toast } from '../testing/toolkit'

vi.mock('../api/admin', async () => (await import('../testing/cardsApi')).cardsApi)
// Mounting the toolkit's table and dialogs is slow on a shared two-core machine.
vi.setConfig({ testTimeout: 30000 })
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import { cardsApi as api, cardsRouter } from '../testing/cardsApi'
import Cards from './Cards.vue'
import { useUserStore } from '../stores/user'
import type { CardRecord } from '../api/types'

const card = (over: Partial<CardRecord> = {}): CardRecord => ({
  id: 1,
  key: 'KEY-AAAA',
  software_name: 'App',
  status: 'used',
  duration_unit: 'day',
  duration_value: 30,
  unbind_count: 1,
  unbind_limit: null,
  hwid: 'HW-1',
  first_ip: '10.0.0.1',
  expire_date: null,
  remarks: '',
  ...over,
})
const page = (items: CardRecord[], total = items.length) => Promise.resolve({ data: { items, total } })

async function open(role: string, permissions: string[] = [], query: Record<string, string> = {}): Promise<VueWrapper> {
  setActivePinia(createPinia())
  const user = useUserStore()
  user.role = role
  user.permissions = permissions
  const w = mount(Cards, { attachTo: document.body, global: { plugins: [await cardsRouter(query)] } })
  await flushPromises()
  return w
}

const buttons = (w: VueWrapper, title: string) => w.findAll(`button[title="${title}"]`)
const byText = (w: VueWrapper, text: string) => w.findAll('button').filter((b) => b.text() === text)
const statusRadio = (w: VueWrapper, label: string) =>
  w.findAll('.status-bar label').find((l) => l.text() === label)!.find('input')
const lastQuery = () => api.getCards.mock.calls.at(-1)![0]

beforeEach(() => {
  for (const f of Object.values(api)) f.mockReset()
  for (const f of [...Object.values(toast), box.confirm]) f.mockReset()
  api.getSoftware.mockResolvedValue({ data: [{ id: 4, name: 'App' }] })
  api.getCards.mockImplementation(() => page([card()]))
  document.body.innerHTML = ''
})

describe('cards view', () => {
  it('opens with the software list and the first page, filters only when set', async () => {
    const w = await open('admin')
    expect(api.getSoftware).toHaveBeenCalledTimes(1)
    expect(lastQuery()).toEqual({ page: 1, page_size: 20 })
    expect(w.text()).toContain('KEY-AAAA')
    expect(w.text()).toContain('1 / ∞')

    await statusRadio(w, '已封禁').setValue(true)
    await flushPromises()
    expect(lastQuery()).toEqual({ status: 'banned', page: 1, page_size: 20 })
    await statusRadio(w, '全部').setValue(true)
    await flushPromises()
    expect(lastQuery()).toEqual({ page: 1, page_size: 20 })

    const search = w.find('input[placeholder="试试输入卡密、HWID 片段、IP、备注..."]')
    await search.setValue('  ')
    expect(api.getCards).toHaveBeenCalledTimes(3) // typing alone does not reload
    await search.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(lastQuery()).toEqual({ keyword: '  ', page: 1, page_size: 20 })
  })

  it('a software list failure shows its toast, the cards still load', async () => {
    api.getSoftware.mockRejectedValue(new Error('down'))
    const w = await open('admin')
    expect(toast.error).toHaveBeenCalledWith('加载软件列表失败，筛选和生成功能可能不可用')
    expect(w.text()).toContain('KEY-AAAA')
  })

  it.each([
    ['admin', [], { edit: 1, ban: 1, generate: 1 }],
    ['sub_account', [], { edit: 0, ban: 0, generate: 0 }],
    ['sub_account', ['card_ban'], { edit: 0, ban: 1, generate: 0 }],
    ['sub_account', ['card_edit', 'card_create'], { edit: 1, ban: 0, generate: 1 }],
  ])('%s with %j sees only what its permissions allow', async (role, perms, seen) => {
    const w = await open(role, perms)
    expect(buttons(w, '编辑').length).toBe(seen.edit)
    expect(buttons(w, '停用').length).toBe(seen.ban)
    expect(buttons(w, '更多').length).toBe(1)
    expect(byText(w, '批量生成').length).toBe(seen.generate)
  })

  it('bans a row in place: confirms, sends one id, keeps the row until the next reload', async () => {
    box.confirm.mockResolvedValue('confirm')
    api.setCardsStatus.mockResolvedValue({ data: { updated: 1 } })
    const w = await open('admin')
    await buttons(w, '停用')[0].trigger('click')
    await flushPromises()
    expect(box.confirm).toHaveBeenCalledWith('确定封禁「KEY-AAAA」？', '确认', expect.objectContaining({ confirmButtonText: '确定' }))
    expect(api.setCardsStatus).toHaveBeenCalledWith({ card_ids: [1], status: 'banned' })
    expect(toast.success).toHaveBeenCalledWith('已封禁')
    expect(w.text()).toContain('已封禁')
    expect(buttons(w, '启用').length).toBe(1)
    expect(api.getCards).toHaveBeenCalledTimes(1)
  })

  it('a cancelled confirmation sends nothing', async () => {
    box.confirm.mockRejectedValue('cancel')
    const w = await open('admin')
    await buttons(w, '停用')[0].trigger('click')
    await flushPromises()
    expect(api.setCardsStatus).not.toHaveBeenCalled()
  })

  it('shows the empty hints by filter and permission', async () => {
    api.getCards.mockImplementation(() => page([]))
    let w = await open('admin')
    expect(w.text()).toContain('暂无卡密数据')
    expect(w.text()).toContain('点击右上角“批量生成”按钮创建首批卡密')
    await statusRadio(w, '已过期').setValue(true)
    await flushPromises()
    expect(w.text()).toContain('试试清除筛选条件')
    w.unmount()
    w = await open('sub_account', [])
    expect(w.text()).toContain('暂无卡密数据')
    expect(w.text()).not.toContain('批量生成')
    expect(w.text()).not.toContain('试试清除筛选条件')
  })
})

const inBody = (selector: string, text: string) =>
  Array.from(document.body.querySelectorAll<HTMLElement>(selector)).filter((e) => e.textContent?.trim() === text)

// The toolkit's menus open on a timer of their own, which a loaded machine can put after a flush.
async function clickMenuItem(text: string): Promise<void> {
  const item = await vi.waitFor(() => {
    const found = inBody('.el-dropdown-menu__item', text)[0]
    if (!found) throw new Error(`the menu item "${text}" did not show`)
    return found
  })
  item.click()
}

async function pick(w: VueWrapper, wrapperIndex: number, option: string): Promise<void> {
  const dialog = w.findAll('.el-dialog').find((d) => d.isVisible())!
  await dialog.findAll('.el-select__wrapper')[wrapperIndex].trigger('click')
  await flushPromises()
  const item = inBody('.el-select-dropdown__item', option).at(-1)!
  item.click()
  await flushPromises()
}

describe('generation', () => {
  it('refuses without software, then sends the exact body and shows the keys', async () => {
    const w = await open('admin')
    await byText(w, '批量生成')[0].trigger('click')
    await flushPromises()
    await byText(w, '生成')[0].trigger('click')
    expect(toast.warning).toHaveBeenCalledWith('请选择软件')
    expect(api.generateCards).not.toHaveBeenCalled()

    await pick(w, 0, 'App')
    await pick(w, 1, '永久')
    api.generateCards.mockResolvedValue({ data: {} })
    await byText(w, '生成')[0].trigger('click')
    await flushPromises()
    expect(api.generateCards).toHaveBeenCalledWith({ software_id: 4, count: 10, duration_unit: 'permanent' })
    expect(document.body.textContent).toContain('成功生成 0 张卡密')
    expect(api.getCards).toHaveBeenCalledTimes(2)

    // The form keeps its values for the next batch; a refusal never shows the server's text.
    api.generateCards.mockRejectedValue({ response: { status: 400, data: { detail: '超出配额' } } })
    toast.error.mockClear()
    await byText(w, '批量生成')[0].trigger('click')
    await flushPromises()
    await byText(w, '生成')[0].trigger('click')
    await flushPromises()
    expect(api.generateCards).toHaveBeenLastCalledWith({ software_id: 4, count: 10, duration_unit: 'permanent' })
    expect(toast.error.mock.calls).toEqual([['生成失败']])
  })
})

describe('batch bar', () => {
  const tick = async (w: VueWrapper) => {
    await w.find('.card-table tbody .el-checkbox input').setValue(true)
    await flushPromises()
  }

  it('bans the selection, toasts the server count, reloads and unticks every row', async () => {
    box.confirm.mockResolvedValue('confirm')
    api.setCardsStatus.mockResolvedValue({ data: { updated: 5 } })
    const w = await open('admin')
    await tick(w)
    expect(w.text()).toContain('已选 1 张')
    await byText(w, '封禁')[0].trigger('click')
    await flushPromises()
    expect(box.confirm).toHaveBeenCalledWith('确定封禁选中的 1 张卡密？', '确认', expect.anything())
    expect(api.setCardsStatus).toHaveBeenCalledWith({ card_ids: [1], status: 'banned' })
    expect(toast.success).toHaveBeenCalledWith('已封禁 5 张')
    expect(api.getCards).toHaveBeenCalledTimes(2)
    expect(w.text()).not.toContain('已选')
    expect((w.find('.card-table tbody .el-checkbox input').element as HTMLInputElement).checked).toBe(false)
  })

  it('a failed batch action keeps the selection and reloads nothing', async () => {
    box.confirm.mockResolvedValue('confirm')
    api.batchResetHwid.mockRejectedValue(new Error('network'))
    const w = await open('admin')
    await tick(w)
    await byText(w, '重置机器码')[0].trigger('click')
    await flushPromises()
    expect(api.batchResetHwid).toHaveBeenCalledWith({ card_ids: [1], status: 'unused' })
    expect(toast.error).toHaveBeenCalledWith('操作失败')
    expect(api.getCards).toHaveBeenCalledTimes(1)
    expect(w.text()).toContain('已选 1 张')
  })

  it('blacklist_manage without card_edit: "更多操作" holds only the first-IP ban, which keeps the selection', async () => {
    box.confirm.mockResolvedValue('confirm')
    api.batchBanFirstIp.mockResolvedValue({ data: { banned: 0, already_exists: 2, skipped_no_ip: 1 } })
    const w = await open('sub_account', ['blacklist_manage'])
    await tick(w)
    expect(byText(w, '封禁').length).toBe(0)
    expect(byText(w, '重置机器码').length).toBe(0)
    expect(byText(w, '删除').length).toBe(0)
    await byText(w, '更多操作')[0].trigger('click')
    await flushPromises()
    const items = Array.from(document.body.querySelectorAll('.el-dropdown-menu__item')).map((e) => e.textContent?.trim())
    expect(items.filter((t) => t !== '复制卡密' && t !== '封禁首次IP')).toEqual(['封禁选中卡密的首次IP'])
    await clickMenuItem('封禁选中卡密的首次IP')
    await flushPromises()
    expect(api.batchBanFirstIp).toHaveBeenCalledWith({ card_ids: [1], status: 'unused' })
    expect(toast.success).toHaveBeenCalledWith('新增封禁 0 个IP、2 个已在黑名单、1 张未激活已跳过')
    expect(api.getCards).toHaveBeenCalledTimes(1)
    expect(w.text()).toContain('已选 1 张')
  })

  it('sets an unlimited unbind limit as null', async () => {
    api.batchUnbindLimit.mockResolvedValue({ data: { updated: 1 } })
    const w = await open('admin')
    await tick(w)
    await byText(w, '更多操作')[0].trigger('click')
    await flushPromises()
    await clickMenuItem('设置解绑上限')
    await flushPromises()
    expect(document.body.textContent).toContain('将为 1 张卡密设置解绑上限：')
    const dialog = w.findAll('.el-dialog').find((d) => d.text().includes('批量设置解绑上限'))!
    await dialog.findAll('button').find((b) => b.text() === '确定')!.trigger('click')
    await flushPromises()
    expect(api.batchUnbindLimit).toHaveBeenCalledWith({ card_ids: [1], unbind_limit: null })
    expect(toast.success).toHaveBeenCalledWith('已设置 1 张的解绑上限')
  })
})

describe('row edits', () => {
  it('the edit dialog sends null for "不限" and the unbind count only when changed; a refusal keeps it open', async () => {
    const w = await open('admin')
    await buttons(w, '编辑')[0].trigger('click')
    await flushPromises()
    const dialog = w.findAll('.el-dialog').find((d) => d.text().includes('编辑卡密'))!
    expect(dialog.text()).toContain('KEY-AAAA')
    expect((dialog.find('.el-checkbox input').element as HTMLInputElement).checked).toBe(true)
    await dialog.find('textarea').setValue('')

    api.updateCard.mockRejectedValueOnce({ response: { status: 400, data: { detail: '状态无效' } } })
    await dialog.findAll('button').find((b) => b.text() === '保存')!.trigger('click')
    await flushPromises()
    // The count as read when the dialog opened is not sent: an unbind meanwhile must not be undone.
    expect(api.updateCard).toHaveBeenCalledWith(1, { status: 'used', unbind_limit: null, remarks: '' })
    expect(toast.error).toHaveBeenCalledWith('状态无效')
    expect(dialog.isVisible()).toBe(true)
    expect(api.getCards).toHaveBeenCalledTimes(1)

    const count = dialog.findAll('.el-input-number input').at(-1)!
    await count.setValue('0')
    await count.trigger('change')
    api.updateCard.mockResolvedValueOnce({ data: {} })
    await dialog.findAll('button').find((b) => b.text() === '保存')!.trigger('click')
    await flushPromises()
    expect(api.updateCard).toHaveBeenLastCalledWith(1, { status: 'used', unbind_limit: null, unbind_count: 0, remarks: '' })
    expect(toast.success).toHaveBeenCalledWith('保存成功')
    expect(api.getCards).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['重置解绑次数', 'updateCard', [1, { unbind_count: 0 }], '已重置解绑次数', '0 / ∞'],
    ['重置机器码', 'resetCardHwid', [1], '已重置机器码', '未绑定'],
  ] as const)('"%s" changes the row in place', async (item, call, args, done, shown) => {
    box.confirm.mockResolvedValue('confirm')
    api[call].mockResolvedValue({ data: {} })
    const w = await open('admin')
    // A press without pointer or focus first: the table's one menu is pointed at the row, then opens.
    await buttons(w, '更多')[0].trigger('click')
    await flushPromises()
    await clickMenuItem(item)
    await flushPromises()
    expect(api[call]).toHaveBeenCalledWith(...args)
    expect(toast.success).toHaveBeenCalledWith(done)
    expect(w.text()).toContain(shown)
    expect(api.getCards).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['a key to look up: every software and status, that keyword, its row marked', { keyword: 'KEY-AAAA' }, 'admin', { keyword: 'KEY-AAAA', page: 1, page_size: 20 }, null],
    ['the generation dialog', { open: 'generate' }, 'admin', { page: 1, page_size: 20 }, '批量生成卡密'],
    ['no generation without card_create', { open: 'generate' }, 'sub_account', { page: 1, page_size: 20 }, null],
    ['the export dialog', { open: 'export' }, 'sub_account', { page: 1, page_size: 20 }, '导出卡密'],
  ])('the palette asks through the address for %s', async (_, query: Record<string, string>, role, listQuery, dialogTitle) => {
    const w = await open(role, [], query)
    expect(lastQuery()).toEqual(listQuery)
    const shown = [...document.querySelectorAll('.el-dialog')].filter((d) => (d as HTMLElement).offsetParent !== null || !d.closest('[style*="display: none"]'))
    expect(shown.map((d) => d.querySelector('.el-dialog__title')?.textContent)).toEqual(dialogTitle ? [dialogTitle] : [])
    if (query.keyword) expect(w.find('.el-table__row.is-found').text()).toContain('KEY-AAAA')
  })
})
