import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { defineComponent } from 'vue'
import { createMemoryHistory, type RouteRecordRaw } from 'vue-router'
import { installClientHooks } from './api/client'
import { createAppRouter, RECHECK_AFTER_MS, routes, type AppRouter } from './router'
import { useUserStore } from './stores/user'
import { fakeNetwork, type FakeNetwork } from './testing/fakeNetwork'

let net: FakeNetwork
let router: AppRouter

// The real table with every view stood in for, so the guard is tested without loading the views.
const Stub = defineComponent({ render: () => null })
const stubbed = (table: RouteRecordRaw[]): RouteRecordRaw[] =>
  table.map((r) => ({ ...r, ...('component' in r ? { component: Stub } : {}), children: r.children && stubbed(r.children) }) as RouteRecordRaw)
const newRouter = () => createAppRouter(createMemoryHistory(), stubbed(routes))

// Without the shell the token can only be restored from a clear-text value (kept in memory).
function storeSession(role: string | null, permissions: string[] = [], token = 'tok') {
  localStorage.setItem('vantory_token', token)
  if (role !== null) localStorage.setItem('vantory_role', role)
  localStorage.setItem('vantory_permissions', JSON.stringify(permissions))
}
const checks = () => net.requests('GET', '/api/desktop/dashboard').length

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  net = fakeNetwork()
  net.on('GET', '/api/desktop/dashboard', { status: 200, body: {} })
  installClientHooks({ token: () => useUserStore().token, onUnauthorized: async () => undefined })
  router = newRouter()
})
afterEach(() => {
  net.restore()
  vi.useRealTimers()
})

async function land(path: string): Promise<string | undefined> {
  await router.push(path).catch(() => undefined)
  return router.currentRoute.value.name?.toString()
}

describe('requirements by role', () => {
  test.each([
    // path, sub_account, admin, superadmin
    ['/admin/dashboard', 'Dashboard', 'Dashboard', 'Dashboard'],
    ['/admin/cards', 'Cards', 'Cards', 'Cards'],
    ['/admin/logs', 'Logs', 'Logs', 'Logs'],
    ['/admin/docs', 'Docs', 'Docs', 'Docs'],
    ['/admin/software', 'Dashboard', 'Software', 'Software'],
    ['/admin/sub-accounts', 'Dashboard', 'SubAccounts', 'SubAccounts'],
    ['/admin/lua-scripts', 'Dashboard', 'LuaScripts', 'LuaScripts'],
    ['/admin/users', 'Dashboard', 'Dashboard', 'Users'],
    ['/admin/settings', 'Dashboard', 'Dashboard', 'Settings'],
    ['/admin/blacklist', 'Dashboard', 'Blacklist', 'Blacklist'],
    ['/', 'Dashboard', 'Dashboard', 'Dashboard'],
    ['/login', 'Dashboard', 'Dashboard', 'Dashboard'],
    ['/nope', 'Dashboard', 'Dashboard', 'Dashboard'],
    ['/admin/nope/deeper', 'Dashboard', 'Dashboard', 'Dashboard'],
  ])('%s → sub_account %s, admin %s, superadmin %s', async (path, ...expected) => {
    const landed: (string | undefined)[] = []
    for (const role of ['sub_account', 'admin', 'superadmin']) {
      localStorage.clear()
      setActivePinia(createPinia())
      router = newRouter()
      storeSession(role)
      landed.push(await land(path))
    }
    expect(landed).toEqual(expected)
  })

  test.each(['/nope', '/admin/nope', '/login/extra'])('signed out, an unknown location (%s) shows the login view', async (path) => {
    expect(await land(path)).toBe('Login')
    expect(checks()).toBe(0)
  })

  test('a sub_account holding blacklist_manage opens the blacklist', async () => {
    storeSession('sub_account', ['blacklist_manage'])
    expect(await land('/admin/blacklist')).toBe('Blacklist')
  })

  test.each(['operator', 'SUPERADMIN'])('an unknown role text (%s) counts as level 0', async (role) => {
    storeSession(role)
    expect(await land('/admin/cards')).toBe('Cards')
    expect(await land('/admin/software')).toBe('Dashboard')
  })
})

describe('session checks', () => {
  test('a stored token accepted by the server: one check, then the dashboard', async () => {
    storeSession('admin')
    expect(await land('/')).toBe('Dashboard')
    expect(await land('/admin/cards')).toBe('Cards')
    expect(checks()).toBe(1)
  })

  test('a stored token the server refuses: persisted session removed, login view', async () => {
    storeSession('admin')
    localStorage.setItem('vantory_username', 'tenant_a')
    net.on('GET', '/api/desktop/dashboard', { status: 401 })
    expect(await land('/admin/cards')).toBe('Login')
    expect(localStorage.getItem('vantory_username')).toBeNull()
  })

  test('a check without an answer keeps the session and the keys; the next navigation checks again', async () => {
    storeSession('admin')
    localStorage.setItem('vantory_username', 'tenant_a')
    net.on('GET', '/api/desktop/dashboard', () => 'network')
    await router.push('/admin/cards').catch(() => undefined)
    expect(router.currentRoute.value.matched).toEqual([])
    expect(router.unansweredCheck.value).toEqual({ failure: '网络错误，请检查服务器连接', target: '/admin/cards' })
    expect([useUserStore().isLoggedIn, localStorage.getItem('vantory_username')]).toEqual([true, 'tenant_a'])
    net.on('GET', '/api/desktop/dashboard', { status: 200, body: {} })
    expect(await land('/admin/cards')).toBe('Cards')
    expect(checks()).toBe(2)
    expect(router.unansweredCheck.value).toBeNull()
  })

  test('no stored token at a protected route: no request, login view', async () => {
    expect(await land('/admin/cards')).toBe('Login')
    expect(net.sent).toEqual([])
  })

  test('exactly 600000 ms after the last check no re-check; a millisecond later one', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_700_000_000_000)
    storeSession('admin')
    await land('/admin/dashboard')
    vi.setSystemTime(1_700_000_000_000 + RECHECK_AFTER_MS)
    await land('/admin/cards')
    expect(checks()).toBe(1)
    vi.setSystemTime(1_700_000_000_000 + RECHECK_AFTER_MS + 1)
    await land('/admin/logs')
    expect(checks()).toBe(2)
  })

  test('a new token (a new login) is checked again at once', async () => {
    storeSession('admin')
    await land('/admin/dashboard')
    useUserStore().token = 'another'
    await land('/admin/cards')
    expect(checks()).toBe(2)
  })

  test('a newer navigation shares the check the older one waits for, and only the newer completes', async () => {
    storeSession('admin')
    let answer!: () => void
    net.on('GET', '/api/desktop/dashboard', () => new Promise((r) => (answer = () => r({ status: 200, body: {} }))))
    const older = router.push('/admin/cards')
    await vi.waitFor(() => expect(checks()).toBe(1))
    const newer = router.push('/admin/logs')
    await new Promise((r) => setTimeout(r, 0))
    answer()
    await Promise.all([older, newer])
    expect(router.currentRoute.value.name).toBe('Logs')
    expect(checks()).toBe(1)
  })
})
