// The batch actions on every card of a filter, through the cards view: choosing the whole filter,
// the collection, the confirmation (nothing sent before it), the chunks and the one result.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { click, dialog, dialogButton, resetToolkit, type } from '../../testing/toolkit'

vi.mock('../../api/admin', async () => (await import('../../testing/cardsApi')).cardsApi)
vi.setConfig({ testTimeout: 30000 })
vi.mock('element-plus', async (orig) => (await import('../../testing/toolkit')).withSpies(orig))

import { cardsApi as api, cardsRouter } from '../../testing/cardsApi'
import Cards from '../Cards.vue'
import { useUserStore } from '../../stores/user'
import type { CardRecord } from '../../api/types'

/** `n` cards, newest first; every tenth is banned and has no first IP. */
function cards(n: number): CardRecord[] {
  return Array.from({ length: n }, (_, i) => {
    const id = n - i
    return {
      id,
      key: `KEY-${id}`,
      software_name: 'App',
      status: id % 10 === 0 ? 'banned' : 'used',
      duration_unit: 'day',
      duration_value: 30,
      unbind_count: 0,
      unbind_limit: null,
      hwid: 'HW',
      first_ip: id % 10 === 0 ? null : '10.0.0.1',
      expire_date: null,
      remarks: '',
    }
  })
}

/** A list endpoint over `rows()`, paged as asked. */
function serve(rows: () => CardRecord[]) {
  api.getCards.mockImplementation((q: { page: number; page_size: number }) => {
    const all = rows()
    return Promise.resolve({ data: { items: all.slice((q.page - 1) * q.page_size, q.page * q.page_size), total: all.length } })
  })
}

async function open(permissions = ['card_ban', 'card_edit', 'card_delete', 'blacklist_manage']): Promise<VueWrapper> {
  setActivePinia(createPinia())
  const user = useUserStore()
  user.role = 'sub_account'
  user.permissions = permissions
  const w = mount(Cards, { attachTo: document.body, global: { plugins: [await cardsRouter()] } })
  await flushPromises()
  return w
}

async function tickPage(w: VueWrapper): Promise<void> {
  await w.find('.card-table thead .el-checkbox input').setValue(true)
  // The table's select-all runs a moment later, not within the click.
  await vi.waitFor(() => expect(w.find('.batch-bar').exists()).toBe(true), { timeout: 5000 })
  await flushPromises()
}

const barButton = (w: VueWrapper, text: string) => w.find('.batch-bar').findAll('button').find((b) => b.text() === text)!
const sentIds = (fn: typeof api.setCardsStatus) => fn.mock.calls.flatMap((c) => c[0].card_ids)

beforeEach(() => {
  for (const f of Object.values(api)) f.mockReset()
  resetToolkit()
  api.getSoftware.mockResolvedValue({ data: [{ id: 4, name: 'App' }] })
  document.body.innerHTML = ''
})

describe('the whole filter', () => {
  it('is offered once the page is ticked; a new tick or a page change ends it', async () => {
    serve(() => cards(45))
    const w = await open()
    expect(w.text()).not.toContain('已选择本页')
    await tickPage(w)
    expect(w.text()).toContain('已选择本页 20 张')
    await click(barButton(w, '选择全部 45 张筛选结果'))
    expect(w.text()).toContain('已选择全部 45 张筛选结果')
    expect(w.find('.batch-bar__count').text()).toBe('已选 45 张')

    // Unticking one row ends it; ticking it again offers the choice anew.
    const first = w.find('.card-table tbody .el-checkbox input')
    await first.setValue(false)
    await flushPromises()
    expect(w.text()).not.toContain('已选择全部')
    expect(w.text()).not.toContain('已选择本页')
    await first.setValue(true)
    await flushPromises()
    expect(w.text()).toContain('已选择本页 20 张')

    // A page change ends it too.
    await click(barButton(w, '选择全部 45 张筛选结果'))
    await click(w.find('.el-pager li:nth-child(2)'))
    expect(api.getCards.mock.calls.at(-1)![0]).toEqual({ page: 2, page_size: 20 })
    expect(w.find('.batch-bar').exists()).toBe(false)
  })

  it('is not offered when the page shows the whole filter', async () => {
    serve(() => cards(12))
    const w = await open()
    await tickPage(w)
    expect(w.text()).toContain('已选 12 张')
    expect(w.text()).not.toContain('已选择本页')
  })

  it('bans: collects, names count, filter and the unchanged cards, sends nothing before the confirmation, then sums the chunks', async () => {
    serve(() => cards(1510))
    api.setCardsStatus.mockImplementation((b: { card_ids: number[] }) => Promise.resolve({ data: { updated: b.card_ids.length - 1 } }))
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 1 510 张筛选结果'))
    api.getCards.mockClear()
    await click(barButton(w, '封禁'))

    expect(api.getCards.mock.calls.map((c) => [c[0].page, c[0].page_size])).toEqual([
      [1, 500],
      [2, 500],
      [3, 500],
      [4, 500],
    ])
    const text = dialog().textContent!
    expect(text).toContain('封禁：全部筛选结果')
    expect(text).toContain('将封禁 1 510 张卡密')
    expect(text).toContain('筛选条件：软件 全部 · 状态 全部 · 关键词 无')
    expect(text).toContain('其中 151 张已是封禁状态，不会改变')
    expect(text).not.toContain('收集期间')
    expect(document.activeElement?.textContent?.trim()).toBe('取消')
    expect(api.setCardsStatus).not.toHaveBeenCalled()

    await click(dialogButton('确定'))
    expect(api.setCardsStatus.mock.calls.map((c) => c[0].card_ids.length)).toEqual([400, 400, 400, 310])
    expect(api.setCardsStatus.mock.calls.every((c) => c[0].status === 'banned')).toBe(true)
    expect(new Set(sentIds(api.setCardsStatus)).size).toBe(1510)
    expect(dialog().textContent).toContain('已封禁 1 506 张')
    // The table was reloaded behind the result, which also ends the whole-filter choice.
    expect(api.getCards.mock.calls.at(-1)![0]).toEqual({ page: 1, page_size: 20 })
    expect(w.text()).not.toContain('已选择全部')
  })

  it('cancelling the confirmation sends nothing', async () => {
    serve(() => cards(45))
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 45 张筛选结果'))
    await click(barButton(w, '解封'))
    expect(dialog().textContent).toContain('其中 41 张未被封禁，不会改变')
    await click(dialogButton('取消'))
    expect(api.setCardsStatus).not.toHaveBeenCalled()
    expect(w.text()).toContain('已选择全部 45 张筛选结果')
    await click(barButton(w, '清除选择'))
    expect(w.find('.batch-bar').exists()).toBe(false)
    expect(w.findAll<HTMLInputElement>('.card-table tbody .el-checkbox input').some((i) => i.element.checked)).toBe(false)
  })

  it('says when the total moved while collecting, and acts only on the cards collected', async () => {
    let rows = cards(600)
    serve(() => rows)
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 600 张筛选结果'))
    const list = api.getCards.getMockImplementation()!
    api.getCards.mockImplementation((q: { page: number; page_size: number }) => {
      const answer = list(q)
      rows = cards(603) // three cards arrive after the first page and push the rows down
      return answer
    })
    api.batchResetHwid.mockResolvedValue({ data: { updated: 600 } })
    await click(barButton(w, '重置机器码'))
    expect(dialog().textContent).toContain('收集期间筛选结果由 600 张变为 603 张，只处理已收集的 600 张')
    await click(dialogButton('确定'))
    expect(api.batchResetHwid.mock.calls.flatMap((c) => c[0].card_ids).sort((a, b) => a - b)).toEqual(cards(600).map((c) => c.id).sort((a, b) => a - b))
  })

  it('a failed chunk is counted and "重试失败部分" resends exactly its ids', async () => {
    serve(() => cards(900))
    let calls = 0
    api.setCardsStatus.mockImplementation((b: { card_ids: number[] }) =>
      ++calls === 2 ? Promise.reject({ response: { status: 500, data: { detail: '数据库忙' } } }) : Promise.resolve({ data: { updated: b.card_ids.length } }),
    )
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 900 张筛选结果'))
    await click(barButton(w, '封禁'))
    await click(dialogButton('确定'))
    expect(dialog().textContent).toContain('已封禁 500 张')
    expect(dialog().textContent).toContain('1 批共 400 张失败：数据库忙')
    const failed = api.setCardsStatus.mock.calls[1][0].card_ids

    await click(dialogButton('重试失败部分'))
    expect(api.setCardsStatus).toHaveBeenCalledTimes(4)
    expect(api.setCardsStatus.mock.calls[3][0].card_ids).toEqual(failed)
    expect(dialog().textContent).toContain('已封禁 900 张')
    expect(dialog().textContent).not.toContain('失败')
  })

  it('a delete waits for the count to be typed', async () => {
    serve(() => cards(45))
    api.deleteCards.mockResolvedValue({ data: { deleted: 45 } })
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 45 张筛选结果'))
    await click(barButton(w, '删除'))
    expect(dialog().textContent).toContain('将删除 45 张卡密，此操作不可恢复！')
    const input = dialog().querySelector('input') as HTMLInputElement
    for (const wrong of ['', '44', '450']) {
      await type(input, wrong)
      expect(dialogButton('确定').disabled).toBe(true)
    }
    await type(input, '45')
    await click(dialogButton('确定'))
    expect(api.deleteCards).toHaveBeenCalledTimes(1)
    expect(api.deleteCards.mock.calls[0][0]).toHaveLength(45)
    expect(dialog().textContent).toContain('已删除 45 张')
  })

  it('remarks and the unbind limit take their dialog first, then run on the filter', async () => {
    serve(() => cards(45))
    api.batchRemarks.mockResolvedValue({ data: { updated: 45 } })
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 45 张筛选结果'))
    w.findComponent({ name: 'ElDropdown' }).vm.$emit('command', '设置备注')
    await flushPromises()
    expect(dialog().textContent).toContain('将为 45 张卡密设置备注：')
    await type(dialog().querySelector('textarea')!, '泄露批次')
    await click(dialogButton('确定'))
    expect(api.batchRemarks).not.toHaveBeenCalled()
    expect(dialog().textContent).toContain('将为 45 张卡密设置备注「泄露批次」')
    await click(dialogButton('确定'))
    expect(api.batchRemarks.mock.calls[0][0]).toEqual({ card_ids: cards(45).map((c) => c.id), remarks: '泄露批次' })
    expect(dialog().textContent).toContain('已设置 45 张的备注')
  })

  it('the first-IP ban counts the cards without an IP and keeps the table', async () => {
    serve(() => cards(45))
    api.batchBanFirstIp.mockResolvedValue({ data: { banned: 1, already_exists: 40, skipped_no_ip: 4 } })
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 45 张筛选结果'))
    w.findComponent({ name: 'ElDropdown' }).vm.$emit('command', '封禁选中卡密的首次IP')
    await flushPromises()
    expect(dialog().textContent).toContain('其中 4 张没有首次激活IP，将被跳过')
    const loads = api.getCards.mock.calls.length
    await click(dialogButton('确定'))
    expect(dialog().textContent).toContain('新增封禁 1 个IP、40 个已在黑名单、4 张未激活已跳过')
    expect(api.getCards.mock.calls.length).toBe(loads)
    expect(w.text()).toContain('已选择全部 45 张筛选结果')
  })
})

describe('取消', () => {
  /** A list endpoint whose answers wait until `release` is called. */
  function slowServe(rows: CardRecord[]) {
    const waiting: Array<() => void> = []
    api.getCards.mockImplementation(
      (q: { page: number; page_size: number }) =>
        new Promise((resolve) =>
          waiting.push(() => resolve({ data: { items: rows.slice((q.page - 1) * q.page_size, q.page * q.page_size), total: rows.length } })),
        ),
    )
    return { release: () => waiting.splice(0).forEach((go) => go()) }
  }

  it('while collecting closes the dialog, sends nothing, and that collection never carries on into the next run', async () => {
    serve(() => cards(1510))
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 1 510 张筛选结果'))
    api.getCards.mockClear()
    const slow = slowServe(cards(1510))
    await click(barButton(w, '封禁'))
    expect(dialog().textContent).toContain('正在收集筛选结果…')
    await click(dialogButton('取消'))
    expect(dialog()).toBeUndefined()
    const askedBeforeCancel = api.getCards.mock.calls.length

    // The next run, against a server that answers at once; then the cancelled run's pages come in.
    serve(() => cards(1510))
    await click(barButton(w, '解封'))
    const asked = api.getCards.mock.calls.length
    expect(asked - askedBeforeCancel).toBe(4)
    slow.release()
    await flushPromises()
    expect(api.getCards.mock.calls.length).toBe(asked)
    const text = dialog().textContent!
    expect(text).toContain('将解封 1 510 张卡密')
    expect(text).toContain('其中 1 359 张未被封禁，不会改变')
    expect(api.setCardsStatus).not.toHaveBeenCalled()
  })

  it('while running stops after the chunk in flight; the result counts the changed and the unsent, and the retry of a failed chunk keeps the unsent reported', async () => {
    serve(() => cards(1510))
    let calls = 0
    let pressCancel = () => undefined as unknown
    api.setCardsStatus.mockImplementation((b: { card_ids: number[] }) => {
      calls++
      if (calls === 1) return Promise.reject({ response: { status: 500, data: { detail: '数据库忙' } } })
      // The operator presses "取消" while the second chunk is on its way.
      if (calls === 2) pressCancel()
      return Promise.resolve({ data: { updated: b.card_ids.length } })
    })
    const w = await open()
    await tickPage(w)
    await click(barButton(w, '选择全部 1 510 张筛选结果'))
    await click(barButton(w, '封禁'))
    pressCancel = () => dialogButton('取消').click()
    await click(dialogButton('确定'))
    expect(api.setCardsStatus).toHaveBeenCalledTimes(2)
    let lines = [...dialog().querySelectorAll('.line')].map((l) => l.textContent!.trim())
    expect(lines).toEqual([
      '已取消：已封禁 400 张',
      '其余 710 张未处理',
      '1 批共 400 张失败：数据库忙',
      '重试失败部分只重发失败的 400 张，不含未处理的 710 张',
    ])

    await click(dialogButton('重试失败部分'))
    expect(api.setCardsStatus).toHaveBeenCalledTimes(3)
    expect(api.setCardsStatus.mock.calls[2][0].card_ids).toEqual(api.setCardsStatus.mock.calls[0][0].card_ids)
    lines = [...dialog().querySelectorAll('.line')].map((l) => l.textContent!.trim())
    expect(lines).toEqual(['已取消：已封禁 800 张', '其余 710 张未处理'])
    expect(dialogButton('重试失败部分')).toBeUndefined()
  })
})
