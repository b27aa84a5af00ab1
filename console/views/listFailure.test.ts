// A list that fails to load again keeps the rows on screen and says so once, in the view's own
// words only: these lists never show the server's detail for a failed load.
import { beforeEach, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { ElPagination } from 'element-plus'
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
  paged?: boolean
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
  ['event log', {
    view: Logs, list: '/api/desktop/logs', paged: true, row: { id: 1, timestamp: '', event_type: 'info', message: SHOWN },
    reload: nextPage, fallback: '获取日志失败',
  }],
  ['global log', {
    view: GlobalLogs, list: '/api/desktop/global-logs', paged: true, row: { id: 1, timestamp: '', event_type: 'info', message: SHOWN, software_id: 1 },
    reload: nextPage, fallback: '获取全局日志失败',
  }],
])('%s: a failed reload keeps the rows and shows the fallback once, without the server text', async (_name, c) => {
  let loads = 0
  net.on('GET', c.list, () => {
    loads += 1
    if (loads > 1) return { status: 500, body: { detail: DETAIL } }
    return { body: c.paged ? { items: [c.row], total: 40 } : [c.row] }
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
