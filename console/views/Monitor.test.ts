import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

const api = vi.hoisted(() => ({ getMonitor: vi.fn() }))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Monitor from './Monitor.vue'
import { toast } from '../testing/toolkit'

const full = (over: Record<string, unknown> = {}) => ({
  data: {
    cpu_percent: 10, ram_percent: 20, ram_used_mb: 100, ram_total_mb: 500, disk_percent: 30,
    disk_used_gb: 1, disk_total_gb: 2, uptime_str: '1小时', proc_start: '08:00', now_cn: 'T1',
    total_users: 2, total_cards: 0, db_stats: { users: 1234567, bad: 'locked' },
    recent_errors: [{ id: 1, timestamp: 'ts1', event_type: 'error', message: 'boom' }],
    ...over,
  },
})
const fail = () => Promise.reject(Object.assign(new Error('x'), { response: { status: 500, data: { detail: 'down' } } }))

const text = (w: ReturnType<typeof mount>) => w.text()

beforeEach(() => {
  vi.useFakeTimers()
  api.getMonitor.mockReset()
  toast.error.mockReset()
})
afterEach(() => vi.useRealTimers())

test('ticks copy only the live fields, and only once a full load has succeeded', async () => {
  api.getMonitor.mockImplementationOnce(fail)
  const w = mount(Monitor, { attachTo: document.body })
  await flushPromises()
  // only the view's own text, never the server's "down" as well
  expect(toast.error.mock.calls).toEqual([['获取系统监控数据失败']])
  expect(text(w)).toContain('—')
  expect(text(w)).toContain('--')

  // With nothing shown yet a tick's answer is dropped.
  api.getMonitor.mockResolvedValueOnce(full({ cpu_percent: 99 }))
  await vi.advanceTimersByTimeAsync(3000)
  expect(api.getMonitor).toHaveBeenCalledTimes(2)
  expect(text(w)).not.toContain('99.0%')

  // "刷新" fills the view.
  api.getMonitor.mockResolvedValueOnce(full())
  await w.findAll('button').find((b) => b.text() === '刷新')!.trigger('click')
  await flushPromises()
  expect(text(w)).toContain('10.0%')
  expect(text(w)).toContain('采集时间 T1')
  expect(text(w)).toContain('100 MB / 500 MB')
  expect(text(w)).toContain('locked')
  expect(text(w)).toMatch(/1.234.567/)

  // A tick moves the live figures but not the counts or the events.
  api.getMonitor.mockResolvedValueOnce(
    full({ cpu_percent: 61.04, now_cn: 'T2', total_users: 7, recent_errors: [{ id: 2, message: 'new event' }] }),
  )
  await vi.advanceTimersByTimeAsync(3000)
  expect(text(w)).toContain('61.0%')
  expect(w.find('[data-level="mid"]').exists()).toBe(true)
  expect(text(w)).toContain('采集时间 T2')
  expect(text(w)).not.toContain('new event')
  expect(w.findAll('.overview__value').map((c) => c.text())).toEqual(['2', '--', '--', '0', '--'])

  // A failing tick is silent and changes nothing.
  api.getMonitor.mockImplementationOnce(fail)
  await vi.advanceTimersByTimeAsync(3000)
  expect(toast.error).toHaveBeenCalledTimes(1)
  expect(text(w)).toContain('61.0%')
  w.unmount()
})

test('the timer starts with the view, without waiting for the first load, and stops when it is left', async () => {
  let release!: (v: unknown) => void
  api.getMonitor.mockImplementationOnce(() => new Promise((r) => (release = r)))
  api.getMonitor.mockResolvedValue(full())
  const w = mount(Monitor)
  await vi.advanceTimersByTimeAsync(3000)
  expect(api.getMonitor).toHaveBeenCalledTimes(2)
  release(full())
  await flushPromises()
  w.unmount()
  await vi.advanceTimersByTimeAsync(30000)
  expect(api.getMonitor).toHaveBeenCalledTimes(2)
})

test('a tick waits for the one before it, and an older answer never puts older figures back', async () => {
  const pending: ((v: unknown) => void)[] = []
  api.getMonitor.mockResolvedValueOnce(full({ cpu_percent: 10 }))
  api.getMonitor.mockImplementation(() => new Promise((r) => pending.push(r)))
  const w = mount(Monitor, { attachTo: document.body })
  await flushPromises()
  expect(text(w)).toContain('10.0%')

  // A tick without an answer: the next ones are not sent.
  await vi.advanceTimersByTimeAsync(9000)
  expect(api.getMonitor).toHaveBeenCalledTimes(2)

  // "刷新" meanwhile: its answer comes first, the old tick's later; the newer figures stay.
  await w.findAll('button').find((b) => b.text() === '刷新')!.trigger('click')
  expect(api.getMonitor).toHaveBeenCalledTimes(3)
  pending[1](full({ cpu_percent: 31.5, total_users: 9 }))
  await flushPromises()
  expect(text(w)).toContain('31.5%')
  pending[0](full({ cpu_percent: 77.7 }))
  await flushPromises()
  expect(text(w)).toContain('31.5%')
  expect(text(w)).not.toContain('77.7%')

  // A full load answered after a newer tick takes its counts but keeps the newer live figures.
  await w.findAll('button').find((b) => b.text() === '刷新')!.trigger('click')
  // The tick before has its answer: the next one goes.
  await vi.advanceTimersByTimeAsync(3000)
  expect(api.getMonitor).toHaveBeenCalledTimes(5)
  pending[3](full({ cpu_percent: 55.5 }))
  await flushPromises()
  pending[2](full({ cpu_percent: 44.4, total_users: 12 }))
  await flushPromises()
  expect(text(w)).toContain('55.5%')
  expect(w.findAll('.overview__value')[0].text()).toBe('12')
  w.unmount()
})
