import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'

const api = vi.hoisted(() => ({ getDashboard: vi.fn(), getDashboardChart: vi.fn(), getSuperadminDashboard: vi.fn() }))
vi.mock('../api/admin', () => api)
// Mounting the toolkit's table and dialogs is slow on a shared two-core machine.
vi.setConfig({ testTimeout: 30000 })
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Dashboard from './Dashboard.vue'
import { useUserStore } from '../stores/user'
import { toast } from '../testing/toolkit'

const stats = { total_cards: 12345, used_cards: 1, unused_cards: 2, expired_cards: 0, banned_cards: 23456, total_software: 3, today_events: 4 }
const refuse = () => Promise.reject({ response: { status: 500, data: { detail: '服务器忙' } } })

async function open(role: string): Promise<VueWrapper> {
  setActivePinia(createPinia())
  useUserStore().role = role
  const w = mount(Dashboard, { global: { stubs: { LineChart: true } } })
  await flushPromises()
  return w
}
const click = async (w: VueWrapper, text: string) => {
  await w.findAll('button').find((b) => b.text() === text)!.trigger('click')
  await flushPromises()
}

beforeEach(() => {
  for (const f of [...Object.values(api), toast.error]) f.mockReset()
})

describe('tenant overview', () => {
  it('loads statistics and the 7-day trend, never the platform request', async () => {
    api.getDashboard.mockResolvedValue({ data: { ...stats, total_cards: 3 } })
    api.getDashboardChart.mockResolvedValue({ data: { dates: ['12-10'], counts: [5] } })
    const w = await open('sub_account')
    expect(api.getDashboardChart).toHaveBeenCalledWith({ days: 7 })
    expect(api.getSuperadminDashboard).not.toHaveBeenCalled()
    expect(w.text()).toContain('激活率 33.3%')
    expect(w.text()).toContain('3 个实例')
  })

  it('shows "--" until a load succeeds, and one toast when either request fails', async () => {
    api.getDashboard.mockResolvedValue({ data: stats })
    api.getDashboardChart.mockImplementation(refuse)
    const w = await open('admin')
    expect(toast.error).toHaveBeenCalledTimes(1)
    expect(toast.error).toHaveBeenCalledWith('获取统计数据失败')
    expect(w.text()).not.toContain('12,345')
    expect(w.findAll('.stat-card__value').map((v) => v.text())).toEqual(['--', '--', '--', '--'])

    api.getDashboardChart.mockResolvedValue({ data: { dates: [], counts: [] } })
    await click(w, '刷新')
    expect(w.text()).toContain('12,345')
    expect(w.text()).toContain("23456") // detail rows show the value as received

    // A failed refresh keeps the last good numbers.
    api.getDashboard.mockImplementation(refuse)
    await click(w, '刷新')
    expect(toast.error).toHaveBeenCalledTimes(2)
    expect(w.text()).toContain('12,345')
  })
})

describe('platform overview', () => {
  it('sends only the platform request and keeps fields the answer leaves out', async () => {
    api.getSuperadminDashboard.mockResolvedValueOnce({
      data: {
        total_main_users: 1200,
        total_sub_users: 5,
        software_distribution: [],
        recent_events: [{ timestamp: '', event_type: 'perm_change', message: '改权限' }],
      },
    })
    const w = await open('superadmin')
    expect(api.getDashboard).not.toHaveBeenCalled()
    expect(api.getDashboardChart).not.toHaveBeenCalled()
    expect(w.text()).toContain('1,200')
    expect(w.text()).toContain('主用户 · 子账号 5')
    expect(w.text()).toContain('暂无实例数据')
    // The event's own tag and message, each in its place ("改权限" alone contains "权限").
    const event = w.get('.events__row')
    expect(event.get('.fixed-tag').text()).toBe('权限')
    expect(event.get('.events__message').text()).toBe('改权限')

    api.getSuperadminDashboard.mockResolvedValueOnce({ data: { total_main_users: 1300 } })
    await click(w, '刷新数据')
    expect(w.text()).toContain('1,300')
    expect(w.text()).toContain('改权限')
  })

  it('shows the server detail on failure and "暂无事件" without events', async () => {
    api.getSuperadminDashboard.mockImplementation(refuse)
    const w = await open('superadmin')
    expect(toast.error).toHaveBeenCalledWith('服务器忙')
    expect(w.text()).toContain('暂无事件')
    expect(w.findAll('.stat-card__value').map((v) => v.text())).toEqual(['--', '--', '--', '--'])
  })
})
