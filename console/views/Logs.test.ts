import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { ElSelect } from 'element-plus'

const api = vi.hoisted(() => ({ getLogs: vi.fn() }))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Logs from './Logs.vue'
import { toast } from '../testing/toolkit'

enableAutoUnmount(afterEach)
// Mounting the toolkit's tables and dialogs is slow on a busy machine.
vi.setConfig({ testTimeout: 30000 })

// A small log: 130 events, of which 40 are errors; every fifth event has no time.
const all = Array.from({ length: 130 }, (_, i) => ({
  id: i + 1,
  event_type: i % 13 < 4 ? 'error' : i % 13 < 8 ? 'info' : i % 13 < 12 ? 'warning' : 'security',
  message: `事件 ${i + 1}`,
  timestamp: i % 5 === 0 ? undefined : '2026-01-05T08:04:30Z',
}))

beforeEach(() => {
  api.getLogs.mockReset()
  toast.error.mockReset()
  api.getLogs.mockImplementation(async (q: { page: number; page_size: number; event_type?: string }) => {
    const match = q.event_type ? all.filter((e) => e.event_type === q.event_type) : all
    const start = (q.page - 1) * q.page_size
    return { data: { items: match.slice(start, start + q.page_size), total: match.length } }
  })
})

const queries = () => api.getLogs.mock.calls.map((c) => c[0])

test('a filter keeps the page number and then moves to the last page of the shorter result', async () => {
  const w = mount(Logs, { attachTo: document.body })
  await flushPromises()
  expect(queries()).toEqual([{ page: 1, page_size: 30, event_type: undefined }])

  await w.find('.el-pager li:nth-child(5)').trigger('click')
  await flushPromises()
  expect(queries().at(-1)).toEqual({ page: 5, page_size: 30, event_type: undefined })

  w.findComponent(ElSelect).vm.$emit('update:modelValue', 'error')
  await flushPromises()
  expect(queries().slice(2)).toEqual([
    { page: 5, page_size: 30, event_type: 'error' },
    { page: 2, page_size: 30, event_type: 'error' },
  ])
  expect(w.find('.el-pager .is-active').text()).toBe('2')
  expect(w.find('.el-pagination__total').text()).toContain('40')
  expect(w.findAll('.el-table__body tr')).toHaveLength(10)

  w.findComponent(ElSelect).vm.$emit('update:modelValue', undefined)
  await flushPromises()
  expect(queries().at(-1)).toEqual({ page: 2, page_size: 30, event_type: undefined })
  expect(api.getLogs).toHaveBeenCalledTimes(5)
})

// A failed page is a row of listFailure.test.ts.
test('tags by level and "-" for a missing time', async () => {
  const w = mount(Logs, { attachTo: document.body })
  await flushPromises()
  const tagOf = (row: number) => w.findAll('.el-table__body tr')[row].find('.el-tag')
  expect(tagOf(0).classes()).toContain('el-tag--danger')
  expect(tagOf(4).classes()).toContain('el-tag--info')
  expect(tagOf(8).classes()).toContain('el-tag--warning')
  expect(tagOf(12).text()).toBe('security')
  expect(tagOf(12).classes()).toContain('el-tag--info')
  const time = (row: number) => w.findAll('.el-table__body tr')[row].findAll('td')[3].text()
  expect(time(0)).toBe('-')
  expect(time(1)).toBe('2026/1/5 16:04:30')
})
