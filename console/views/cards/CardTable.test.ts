import { describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import CardTable from './CardTable.vue'
import type { CardRecord } from '../../api/types'

const card = (id: number): CardRecord => ({
  id,
  key: `KEY-${id}`,
  software_name: 'App',
  status: 'unused',
  duration_unit: 'day',
  duration_value: 30,
  unbind_count: 0,
  unbind_limit: 1,
  hwid: null,
  first_ip: null,
  expire_date: null,
  remarks: '',
})

function table(rows: CardRecord[]) {
  return mount(CardTable, {
    attachTo: document.body,
    props: { rows, loading: false, can: { create: true, edit: true, ban: true, remove: true, blacklist: true }, emptyHint: '' },
  })
}

const head = (w: VueWrapper) => w.find<HTMLInputElement>('thead input[type=checkbox]')
const boxes = (w: VueWrapper) => w.findAll<HTMLInputElement>('tbody input[type=checkbox]')
const reported = (w: VueWrapper) => (w.emitted('selection') ?? []).map((e) => e[0])
const headState = (w: VueWrapper) => {
  const input = head(w).element
  return { checked: input.checked, mixed: input.indeterminate, shown: w.find('thead .el-checkbox__input').classes().filter((c) => c.startsWith('is-')) }
}

describe('the cards table ticks', () => {
  it('reports the ticked ids in the order ticked; the header ticks the rest of a partly ticked page, then unticks all', async () => {
    const w = table([card(1), card(2), card(3)])
    await boxes(w)[2].trigger('change')
    await boxes(w)[0].trigger('change')
    expect(reported(w)).toEqual([[3], [3, 1]])
    expect(headState(w)).toEqual({ checked: false, mixed: true, shown: ['is-indeterminate'] })
    expect(boxes(w).map((b) => b.element.checked)).toEqual([true, false, true])

    await head(w).trigger('change')
    expect(reported(w).at(-1)).toEqual([3, 1, 2])
    expect(headState(w)).toEqual({ checked: true, mixed: false, shown: ['is-checked'] })

    await head(w).trigger('change')
    expect(reported(w).at(-1)).toEqual([])
    expect(headState(w)).toEqual({ checked: false, mixed: false, shown: [] })
    expect(boxes(w).map((b) => b.element.checked)).toEqual([false, false, false])

    // Unticking a ticked row takes it out; from nothing ticked the header ticks every row.
    await boxes(w)[1].trigger('change')
    await boxes(w)[1].trigger('change')
    await head(w).trigger('change')
    expect(reported(w).slice(-3)).toEqual([[2], [], [1, 2, 3]])
  })

  it('new rows keep only the ticks of rows still shown; clearing reports only when something was ticked', async () => {
    const w = table([card(1), card(2), card(3)])
    ;(w.vm as unknown as { clearSelection(): void }).clearSelection()
    expect(reported(w)).toEqual([])
    await boxes(w)[0].trigger('change')
    await boxes(w)[1].trigger('change')
    await w.setProps({ rows: [card(2), card(4)] })
    expect(reported(w).at(-1)).toEqual([2])
    expect(boxes(w).map((b) => b.element.checked)).toEqual([true, false])
    ;(w.vm as unknown as { clearSelection(): void }).clearSelection()
    await w.vm.$nextTick()
    expect(reported(w).at(-1)).toEqual([])
    expect(boxes(w).map((b) => b.element.checked)).toEqual([false, false])
  })

  it('without rows the header box is disabled and the empty text shows', () => {
    const w = table([])
    expect(head(w).element.disabled).toBe(true)
    expect(w.find('thead .el-checkbox').classes()).toContain('is-disabled')
    expect(w.find('.el-table__empty-block').text()).toContain('暂无卡密数据')
  })
})
