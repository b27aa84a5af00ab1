// A list that fails to load again keeps the rows on screen and says so once, in the view's own
// words only: these lists never show the server's detail for a failed load. A load for another
// query (filter, tab, page) that fails must not leave the old query's rows under the new one:
// the table empties and says why, with "重试".
import { beforeEach, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { ElPagination, ElSelect } from 'element-plus'
import type { Component } from 'vue'
import { box, errorToasts } from '../testing/toolkit'
import { viewsOnFakeNetwork } from '../testing/viewSetup'

vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Blacklist from './Blacklist.vue'
import DeviceBlacklist from './DeviceBlacklist.vue'
import SubAccounts from './SubAccounts.vue'
import Users from './Users.vue'
import Logs from './Logs.vue'
import GlobalLogs from './GlobalLogs.vue'
import CloudVars from './CloudVars.vue'
import Cards from './Cards.vue'
import { cardsRouter } from '../testing/cardsApi'

const net = viewsOnFakeNetwork()
beforeEach(() => box.confirm.mockResolvedValue('confirm'))

const SHOWN = 'ROW-SHOWN-BEFORE'
const DETAIL = 'SERVER-DETAIL-TEXT'

const clickButton = async (w: VueWrapper, text: string) => {
  await w.findAll('button').find((b) => b.text() === text)!.trigger('click')
  await flushPromises()
}
// Removing a row (answered 200) is what reloads these lists.
const removeRow = (label: string, path: string) => async (w: VueWrapper) => {
  net.on('DELETE', path, { body: {} })
  await clickButton(w, label)
}
const nextPage = async (w: VueWrapper) => {
  w.findComponent(ElPagination).vm.$emit('current-change', 2)
  await flushPromises()
}

interface Case {
  view: Component
  list: string
  row: Record<string, unknown>
  reload: (w: VueWrapper) => Promise<void>
  fallback: string
}

test.each<[string, Case]>([
  ['blacklist', {
    view: Blacklist, list: '/api/desktop/blacklist', row: { id: 1, type: 'hwid', value: SHOWN, reason: '', created_at: '' },
    reload: removeRow('移除', '/api/desktop/blacklist/1'), fallback: '获取黑名单失败',
  }],
  ['device blacklist', {
    view: DeviceBlacklist, list: '/api/desktop/device-blacklist', row: { id: 1, device_fp: SHOWN, reason: '', created_at: '' },
    reload: removeRow('移除', '/api/desktop/device-blacklist/1'), fallback: '获取设备黑名单失败',
  }],
  ['sub-accounts', {
    view: SubAccounts, list: '/api/desktop/sub-accounts', row: { id: 1, username: SHOWN, email: '', permissions: [], is_active: true },
    reload: removeRow('删除', '/api/desktop/sub-accounts/1'), fallback: '获取子账号列表失败',
  }],
  ['tenants', {
    view: Users, list: '/api/desktop/users', row: { id: 1, username: SHOWN, is_active: true, created_at: '', last_login: '' },
    reload: (w) => clickButton(w, '刷新'), fallback: '获取用户列表失败',
  }],
])('%s: a failed reload keeps the rows and shows the fallback once, without the server text', async (_name, c) => {
  let loads = 0
  net.on('GET', c.list, () => {
    loads += 1
    if (loads > 1) return { status: 500, body: { detail: DETAIL } }
    return { body: [c.row] }
  })
  const w = mount(c.view, { attachTo: document.body })
  await flushPromises()
  expect(w.text()).toContain(SHOWN)
  expect(errorToasts()).toEqual([])

  await c.reload(w)
  expect(loads).toBe(2)
  expect(errorToasts()).toEqual([c.fallback])
  expect(w.text()).toContain(SHOWN)
  expect(w.text()).not.toContain(DETAIL)
})

const choose = (index: number, value: unknown) => async (w: VueWrapper) => {
  const s = w.findAllComponents(ElSelect)[index]
  s.vm.$emit('update:modelValue', value)
  s.vm.$emit('change', value)
  await flushPromises()
}
const cardsTab = (label: string) => async (w: VueWrapper) => {
  await w.findAll('.el-radio-button').find((b) => b.text() === label)!.find('input').setValue(true)
  await flushPromises()
}

interface OtherQuery {
  view: Component
  list: string
  row: Record<string, unknown>
  paged: boolean
  /** Asks for another query than the one on screen. */
  change: (w: VueWrapper) => Promise<void>
  /** What the view says of the failure, by its own rule (some show the server's detail). */
  says: string
  routed?: boolean
}

test.each<[string, OtherQuery]>([
  ['event log, next page', {
    view: Logs, list: '/api/desktop/logs', paged: true, row: { id: 1, timestamp: '', event_type: 'info', message: SHOWN },
    change: nextPage, says: '获取日志失败',
  }],
  ['event log, another type', {
    view: Logs, list: '/api/desktop/logs', paged: true, row: { id: 1, timestamp: '', event_type: 'info', message: SHOWN },
    change: choose(0, 'error'), says: '获取日志失败',
  }],
  ['global log, next page', {
    view: GlobalLogs, list: '/api/desktop/global-logs', paged: true, row: { id: 1, timestamp: '', event_type: 'info', message: SHOWN, software_id: 1 },
    change: nextPage, says: '获取全局日志失败',
  }],
  ['cloud variables, another software', {
    view: CloudVars, list: '/api/desktop/cloud-vars', paged: false, row: { id: 1, software_id: 1, key: SHOWN, value: '' },
    change: choose(0, 2), says: DETAIL,
  }],
  ['cards, another status tab', {
    view: Cards, list: '/api/desktop/cards', paged: true, routed: true,
    row: { id: 1, key: SHOWN, status: 'unused', software_id: 1, unbind_count: 0, unbind_limit: null },
    change: cardsTab('已封禁'), says: DETAIL,
  }],
])('%s: a failed load empties the table and offers "重试" there', async (_name, c) => {
  net.on('GET', '/api/desktop/software', { body: [{ id: 1, name: '甲' }, { id: 2, name: '乙' }] })
  let fail = false
  const queries: string[] = []
  net.on('GET', c.list, (req) => {
    queries.push(new URL(req.url).search)
    if (fail) return { status: 500, body: { detail: DETAIL } }
    return { body: c.paged ? { items: [c.row], total: 40 } : [c.row] }
  })
  const plugins = c.routed ? [await cardsRouter()] : []
  const w = mount(c.view, { attachTo: document.body, global: { plugins } })
  await flushPromises()
  expect(w.text()).toContain(SHOWN)

  fail = true
  await c.change(w)
  expect(queries).toHaveLength(2)
  expect(queries[1]).not.toBe(queries[0])
  expect(errorToasts()).toEqual([c.says])
  expect(w.text()).not.toContain(SHOWN)
  const empty = w.find('.el-table__empty-block')
  expect(empty.text()).toContain(c.says)

  // "重试" asks for the new query again, and its rows replace the failure.
  fail = false
  await empty.findAll('button').find((b) => b.text() === '重试')!.trigger('click')
  await flushPromises()
  expect(queries.slice(2)).toEqual([queries[1]])
  expect(w.text()).toContain(SHOWN)
  expect(w.find('.el-table__empty-block').exists() && w.find('.el-table__empty-block').isVisible()).toBe(false)
})
