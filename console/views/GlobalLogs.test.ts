import { beforeEach, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

const api = vi.hoisted(() => ({ getGlobalLogs: vi.fn() }))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import GlobalLogs from './GlobalLogs.vue'
import { toast } from '../testing/toolkit'

const rows = [
  { id: 1, timestamp: '2026-01-05T08:04:30', event_type: 'error', message: 'boom', software_id: 3, tenant: 'tenant_a' },
  { id: 2, timestamp: '', event_type: 'login', message: 'ok', software_id: null, tenant: null },
]

beforeEach(() => {
  api.getGlobalLogs.mockReset()
  toast.error.mockReset()
})

test('pages of 30 without a type filter, raw timestamps, one tag colour, no total', async () => {
  api.getGlobalLogs.mockResolvedValue({ data: { items: rows, total: 65 } })
  const w = mount(GlobalLogs)
  await flushPromises()
  expect(api.getGlobalLogs).toHaveBeenCalledWith({ page: 1, page_size: 30 })
  expect(w.text()).toContain('2026-01-05T08:04:30')
  // Whose event it is, by the tenant's name; the platform's own events have none.
  const tenants = w.findAll('tbody tr').map((tr) => tr.findAll('td').at(-1)!.text())
  expect(tenants).toEqual(['tenant_a', '平台'])
  expect(w.findAll('thead th').map((th) => th.text())).toEqual(['ID', '时间', '类型', '消息', '租户'])
  const tagClasses = w.findAll('tbody .el-tag').map((t) => t.classes().filter((c) => c.startsWith('el-tag--')).join())
  expect(new Set(tagClasses).size).toBe(1)
  // No total at all, whatever the toolkit's language ("共 65 条" in zh-CN, "Total 65" without it).
  expect(w.find('.el-pagination__total').exists()).toBe(false)
  expect(w.text()).not.toMatch(/65/)
  await w.findAll('.el-pager li').find((li) => li.text() === '3')!.trigger('click')
  await flushPromises()
  expect(api.getGlobalLogs).toHaveBeenLastCalledWith({ page: 3, page_size: 30 })
  // A failed page is a row of listFailure.test.ts.
})

test('no events: one page and the empty text', async () => {
  api.getGlobalLogs.mockResolvedValue({ data: { items: [], total: 0 } })
  const w = mount(GlobalLogs)
  await flushPromises()
  expect(w.findAll('.el-pager li').map((li) => li.text())).toEqual(['1'])
  expect(w.find('.el-table__empty-text').exists()).toBe(true)
})
