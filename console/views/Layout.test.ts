import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import { ElDialog } from 'element-plus'
import Layout from './Layout.vue'
import { fakeNetwork, type FakeNetwork } from '../testing/fakeNetwork'
import { clearToasts, mountApp, toasts, type Harness } from '../testing/appHarness'
import { useUserStore } from '../stores/user'

let net: FakeNetwork
let app: Harness | undefined

function session(role: string | null, username = 'tenant_a', permissions: string[] = []) {
  localStorage.setItem('vantory_token', 'tok')
  localStorage.setItem('vantory_username', username)
  if (role !== null) localStorage.setItem('vantory_role', role)
  localStorage.setItem('vantory_permissions', JSON.stringify(permissions))
}
async function open(path = '/admin/dashboard') {
  app = await mountApp(path, { Layout })
  return app
}
const menu = () => app!.wrapper.findAll('.menu-item').map((a) => a.text())
const groupTitles = () => app!.wrapper.findAll('.group-title').map((g) => g.text())
const checks = () => net.requests('GET', '/api/desktop/check-update').length

beforeEach(() => {
  localStorage.clear()
  clearToasts()
  net = fakeNetwork()
  net.on('GET', '/api/desktop/dashboard', { status: 200, body: {} })
  net.on('GET', '/api/desktop/check-update', { body: { has_update: false, force_update: false, latest_version: __APP_VERSION__ } })
})
afterEach(() => {
  app?.unmount()
  app = undefined
  net.restore()
  vi.useRealTimers()
})

const BUSINESS = ['数据面板', '实例管理', '文件下发', '卡密管理', '云变量', '公告管理', '我的黑名单', '子账号', '事件日志', '接入文档']
const OPS = ['租户管理', '设备黑名单', '系统监控', '云更新推送', '全局日志', '系统设置']

describe('menu per role', () => {
  test.each([
    ['superadmin', [], [...BUSINESS, ...OPS], ['业务管理', '运维管理'], '超级管理员'],
    ['admin', [], BUSINESS, ['业务管理'], '主账号'],
    ['sub_account', [], ['数据面板', '卡密管理', '事件日志', '接入文档'], ['业务管理'], '子账号'],
    ['sub_account', ['blacklist_manage'], ['数据面板', '卡密管理', '我的黑名单', '事件日志', '接入文档'], ['业务管理'], '子账号'],
    ['operator', [], BUSINESS, ['业务管理'], '用户'],
  ])('%s %j', async (role, perms, items, groups, label) => {
    session(role, 'someone', perms)
    await open()
    expect(menu()).toEqual(items)
    expect(groupTitles()).toEqual(groups)
    expect(app!.wrapper.get('.user-role').text()).toBe(label)
  })
})

test.each([
  ['tenant_a', 'T'],
  ['Zed', 'Z'],
  ['张三', '张'],
])('avatar of %s shows %s', async (name, letter) => {
  session('admin', name)
  await open()
  expect(app!.wrapper.get('.avatar').text()).toBe(letter)
})

test('an empty user name shows U', async () => {
  session('admin', '')
  await open()
  expect(app!.wrapper.get('.avatar').text()).toBe('U')
})

test('breadcrumb, active item and navigation', async () => {
  session('superadmin')
  await open('/admin/users')
  expect(app!.wrapper.get('.crumb-current').text()).toBe('租户管理')
  expect(app!.wrapper.get('.menu-item.is-active').text()).toBe('租户管理')
  await app!.wrapper.findAll('.menu-item').find((a) => a.text() === '卡密管理')!.trigger('click')
  await flushPromises()
  expect(app!.router.currentRoute.value.path).toBe('/admin/cards')
  expect(app!.wrapper.get('.crumb-current').text()).toBe('卡密管理')
  await app!.go('/admin')
  expect(app!.wrapper.get('.crumb-current').text()).toBe('管理后台')
  expect(app!.wrapper.find('.menu-item.is-active').exists()).toBe(false)
})

test('footer shows the version', async () => {
  session('admin')
  await open()
  expect(app!.wrapper.get('.sidebar-foot .version').text()).toBe(`v${__APP_VERSION__}`)
})

describe('update button', () => {
  const button = () => app!.wrapper.findAll('.actions button').find((b) => ['检查更新', '检查中…'].includes(b.attributes('aria-label') ?? ''))!

  test('no update: "已是最新版本 v<the built version>"', async () => {
    session('admin')
    await open()
    await button().trigger('click')
    await flushPromises()
    expect(toasts()).toContain(`已是最新版本 v${__APP_VERSION__}`)
  })

  test('disabled and "检查中…" while the periodic check runs; a click then sends nothing', async () => {
    let release!: () => void
    net.on('GET', '/api/desktop/check-update', () => new Promise((r) => (release = () => r({ body: { has_update: false } }))))
    session('admin')
    await open()
    expect(checks()).toBe(1)
    expect(button().attributes('aria-label')).toBe('检查中…')
    expect(button().attributes('disabled')).toBeDefined()
    await button().trigger('click')
    await flushPromises()
    expect(checks()).toBe(1)
    release()
    await flushPromises()
    expect(button().attributes('aria-label')).toBe('检查更新')
    expect(toasts()).not.toContain(`已是最新版本 v${__APP_VERSION__}`)
  })

  test('a failed manual check shows nothing', async () => {
    session('admin')
    await open()
    net.on('GET', '/api/desktop/check-update', { status: 500, body: { detail: 'boom' } })
    await button().trigger('click')
    await flushPromises()
    expect(toasts()).toEqual([])
  })
})

test('theme button: tooltip text follows the theme', async () => {
  session('admin')
  await open()
  const btn = () => app!.wrapper.get('button[aria-label^="切换"]')
  expect(btn().attributes('aria-label')).toBe('切换深色')
  await btn().trigger('click')
  expect(btn().attributes('aria-label')).toBe('切换浅色')
  expect(document.documentElement.dataset.theme).toBe('dark')
})

test('periodic check: starts with the layout, stops when sign-out removes it, starts again after a new login', async () => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  session('admin')
  await open()
  expect(checks()).toBe(1)
  await app!.wrapper.findAll('button').find((b) => b.text() === '退出')!.trigger('click')
  await flushPromises()
  expect(app!.router.currentRoute.value.name).toBe('Login')
  expect(localStorage.getItem('vantory_token')).toBeNull()
  vi.advanceTimersByTime(4 * 1800000)
  await flushPromises()
  expect(checks()).toBe(1)

  net.on('POST', '/api/packer_login', { body: { code: 0, token: 'tok2', username: 'tenant_a', user_id: 2 } })
  await useUserStore().login('tenant_a', 'pw')
  await app!.go('/admin/dashboard')
  expect(checks()).toBe(2)
  vi.advanceTimersByTime(1800000)
  await flushPromises()
  expect(checks()).toBe(3)
})

test('a 401 from any request returns to the login view once and stops the periodic check', async () => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  session('admin')
  await open()
  net.on('GET', '/api/desktop/cards', { status: 401 })
  const { apiClient } = await import('../api/client')
  await Promise.allSettled([apiClient.get('/api/desktop/cards'), apiClient.get('/api/desktop/cards')])
  await flushPromises()
  expect(app!.router.currentRoute.value.name).toBe('Login')
  vi.advanceTimersByTime(1800000)
  await flushPromises()
  expect(checks()).toBe(1)
})

describe('command palette', () => {
  const ctrlK = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true }))
  const shown = () => document.querySelector('[role="dialog"][aria-label="命令面板"]') !== null
  // Its code loads on the first opening.
  const settles = (want: boolean) => vi.waitFor(() => expect(shown()).toBe(want), { timeout: 5000 })

  test('Ctrl+K opens and closes it; sign-out closes it', async () => {
    session('admin')
    await open()
    ctrlK()
    await settles(true)
    ctrlK()
    await settles(false)
    ctrlK()
    await settles(true)
    await app!.wrapper.findAll('button').find((b) => b.text() === '退出')!.trigger('click')
    await flushPromises()
    expect(app!.router.currentRoute.value.name).toBe('Login')
    expect(shown()).toBe(false)
  })

  // Its Enter would run an entry behind the dialog, and closing it would leave the dialog's focus.
  test('Ctrl+K does not open it while a dialog is open', async () => {
    session('admin')
    await open()
    // Its code loaded first, so that a palette that would open shows within the flush.
    ctrlK()
    await settles(true)
    ctrlK()
    await settles(false)
    const open_ = ref(true)
    const d = mount(defineComponent(() => () => h(ElDialog, { modelValue: open_.value, title: '封禁：全部筛选结果' })), {
      attachTo: document.body,
    })
    await flushPromises()
    ctrlK()
    await flushPromises()
    expect(shown()).toBe(false)
    open_.value = false
    await vi.waitFor(() => expect(document.querySelector('.el-overlay')?.getAttribute('style')).toContain('display: none'), { timeout: 5000 })
    ctrlK()
    await settles(true)
    d.unmount()
  })

  test('a forced update closes it and keeps it closed', async () => {
    session('admin')
    await open()
    ctrlK()
    await settles(true)
    net.on('GET', '/api/desktop/check-update', {
      body: { has_update: true, force_update: true, latest_version: '99.0.0', update_url: 'https://example.invalid/x.run', sha256: 'a'.repeat(64) },
    })
    await app!.wrapper.findAll('.actions button').find((b) => b.attributes('aria-label') === '检查更新')!.trigger('click')
    await flushPromises()
    expect(document.querySelector('.layout.is-forced')).not.toBeNull()
    expect(shown()).toBe(false)
    ctrlK()
    await flushPromises()
    expect(shown()).toBe(false)
  })
})
