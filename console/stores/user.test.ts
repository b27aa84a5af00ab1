import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installClientHooks } from '../api/client'
import { fakeNetwork, fakeShell, type Answer, type FakeNetwork } from '../testing/fakeNetwork'
import { PROTECTED_PREFIX, useUserStore } from './user'

// A shell whose protection wraps the text; "unprotecting" anything else fails, as a value
// protected for another user or machine would.
const protectingShell = () =>
  fakeShell({
    protect_text: ({ text }) => `vantory-protected:v1:P(${text})`,
    unprotect_text: ({ text }) => {
      const t = String(text)
      if (!t.startsWith('vantory-protected:v1:')) throw '文本未受保护'
      const inner = t.slice('vantory-protected:v1:'.length)
      if (!inner.startsWith('P(') || !inner.endsWith(')')) throw '无法解除保护：该数据属于其他用户或其他设备'
      return inner.slice(2, -1)
    },
  })

const SIX = ['vantory_token', 'vantory_username', 'vantory_user_id', 'vantory_role', 'vantory_parent_id', 'vantory_permissions']
const snapshot = () => Object.fromEntries(SIX.map((k) => [k, localStorage.getItem(k)]))

let net: FakeNetwork
let shell: ReturnType<typeof fakeShell> | undefined

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  net = fakeNetwork()
  installClientHooks({ token: () => useUserStore().token, onUnauthorized: async () => undefined })
})
afterEach(() => {
  net.restore()
  shell?.remove()
  shell = undefined
})

async function restoredStore() {
  const s = useUserStore()
  await s.whenRestored()
  return s
}

describe('restoring the session', () => {
  test('a stored token without a role restores an admin session; the other keys as stored', async () => {
    shell = protectingShell()
    localStorage.setItem('vantory_token', `${PROTECTED_PREFIX}v1:P(abc)`)
    localStorage.setItem('vantory_username', 'tenant_a')
    localStorage.setItem('vantory_user_id', '12')
    localStorage.setItem('vantory_parent_id', '3')
    localStorage.setItem('vantory_permissions', '["card_create"]')
    const s = await restoredStore()
    expect([s.token, s.username, s.userId, s.role, s.parentId, s.permissions, s.isLoggedIn]).toEqual([
      'abc', 'tenant_a', 12, 'admin', 3, ['card_create'], true,
    ])
  })

  test('a token written in the clear is used and rewritten in protected form', async () => {
    shell = protectingShell()
    localStorage.setItem('vantory_token', 'clear-token')
    const s = await restoredStore()
    expect(s.token).toBe('clear-token')
    expect(s.isLoggedIn).toBe(true)
    expect(localStorage.getItem('vantory_token')).toBe(`${PROTECTED_PREFIX}v1:P(clear-token)`)
  })

  test('a protected token that cannot be unprotected is removed and the console starts signed out', async () => {
    shell = protectingShell()
    localStorage.setItem('vantory_token', `${PROTECTED_PREFIX}v1:other-machine`)
    localStorage.setItem('vantory_username', 'tenant_a')
    const s = await restoredStore()
    expect(s.token).toBe('')
    expect(s.isLoggedIn).toBe(false)
    expect(localStorage.getItem('vantory_token')).toBeNull()
  })

  test('without the shell a clear token lives in memory only and leaves storage', async () => {
    localStorage.setItem('vantory_token', 'clear-token')
    const s = await restoredStore()
    expect(s.isLoggedIn).toBe(true)
    expect(localStorage.getItem('vantory_token')).toBeNull()
  })

  test.each([
    ['permissions not JSON', 'vantory_permissions', '[card_create', 'permissions', []],
    ['parent id not JSON', 'vantory_parent_id', 'nul', 'parentId', null],
  ])('%s: key removed, default used, session kept', async (_, key, value, field, fallback) => {
    shell = protectingShell()
    localStorage.setItem('vantory_token', `${PROTECTED_PREFIX}v1:P(abc)`)
    localStorage.setItem(key, value)
    const s = await restoredStore()
    expect(s[field as 'permissions' | 'parentId']).toEqual(fallback)
    expect(localStorage.getItem(key)).toBeNull()
    expect(s.isLoggedIn).toBe(true)
  })

  test('a user id that is not a number gives 0', async () => {
    localStorage.setItem('vantory_user_id', '12abc')
    expect((await restoredStore()).userId).toBe(0)
  })
})

describe('login', () => {
  test('code 0 takes the session over; missing role, permissions and parent id get their defaults', async () => {
    shell = protectingShell()
    net.on('POST', '/api/packer_login', { body: { code: 0, token: 't1', username: 'Tenant_A', user_id: 7 } })
    const s = await restoredStore()
    const body = await s.login(' tenant_a ', ' pw ')
    expect(body.code).toBe(0)
    expect(net.sent[0].body).toEqual({ username: ' tenant_a ', password: ' pw ' })
    expect(net.sent[0].headers.authorization).toBeUndefined()
    expect([s.token, s.username, s.role, s.isLoggedIn]).toEqual(['t1', 'Tenant_A', 'admin', true])
    expect(snapshot()).toEqual({
      vantory_token: `${PROTECTED_PREFIX}v1:P(t1)`,
      vantory_username: 'Tenant_A',
      vantory_user_id: '7',
      vantory_role: 'admin',
      vantory_parent_id: 'null',
      vantory_permissions: '[]',
    })
  })

  test('without the shell the token is never written', async () => {
    net.on('POST', '/api/packer_login', {
      body: { code: 0, token: 't1', username: 'staff', user_id: 9, role: 'sub_account', parent_id: 2, permissions: ['card_ban'] },
    })
    const s = await restoredStore()
    await s.login('staff', 'pw')
    expect(s.isLoggedIn).toBe(true)
    expect(snapshot()).toMatchObject({ vantory_token: null, vantory_role: 'sub_account', vantory_parent_id: '2', vantory_permissions: '["card_ban"]' })
  })

  test.each([
    ['a refusal with another code', () => ({ body: { code: 1, message: '密码错误' } })],
    ['an HTTP failure', () => ({ status: 401, body: { detail: 'no' } })],
  ])('%s leaves the persisted settings exactly as they were', async (_, answer) => {
    localStorage.setItem('vantory_username', 'old')
    localStorage.setItem('vantory_role', 'superadmin')
    const before = snapshot()
    net.on('POST', '/api/packer_login', answer())
    const s = await restoredStore()
    await s.login('x', 'y').catch(() => undefined)
    expect(snapshot()).toEqual(before)
    expect(s.isLoggedIn).toBe(false)
  })
})

describe('validateSession', () => {
  test('with no token nothing is sent and nothing changes', async () => {
    localStorage.setItem('vantory_username', 'kept')
    const s = await restoredStore()
    expect(await s.validateSession()).toEqual({ outcome: 'refused' })
    expect(net.sent).toEqual([])
    expect(localStorage.getItem('vantory_username')).toBe('kept')
  })

  test('a 200 answer keeps the session; the check carries the bearer token and X-Session-Check', async () => {
    shell = protectingShell()
    localStorage.setItem('vantory_token', `${PROTECTED_PREFIX}v1:P(abc)`)
    net.on('GET', '/api/desktop/dashboard', { status: 200, body: {} })
    const s = await restoredStore()
    expect(await s.validateSession()).toEqual({ outcome: 'valid' })
    expect(net.sent[0].headers).toMatchObject({ authorization: 'Bearer abc', 'x-session-check': '1' })
  })

  test.each([
    ['401', { status: 401 }],
    ['403', { status: 403 }],
  ])('%s refuses the token: the session ends and all six keys go', async (_, answer) => {
    shell = protectingShell()
    localStorage.setItem('vantory_token', `${PROTECTED_PREFIX}v1:P(abc)`)
    for (const k of SIX.slice(1)) localStorage.setItem(k, k === 'vantory_permissions' ? '[]' : '1')
    net.on('GET', '/api/desktop/dashboard', answer)
    const s = await restoredStore()
    expect(await s.validateSession()).toEqual({ outcome: 'refused' })
    expect(s.isLoggedIn).toBe(false)
    expect(Object.values(snapshot())).toEqual([null, null, null, null, null, null])
  })

  test.each([
    ['no answer', () => 'network' as const, '网络错误，请检查服务器连接'],
    ['a 502 without detail', () => ({ status: 502, body: 'Bad Gateway' }), '服务器错误（HTTP 502）'],
    ['a 503 with detail', () => ({ status: 503, body: { detail: '维护中' } }), '维护中'],
    ['a 204', () => ({ status: 204 }), '服务器错误（HTTP 204）'],
  ])('%s says nothing about the token: the session and every key stay', async (_, answer, failure) => {
    shell = protectingShell()
    localStorage.setItem('vantory_token', `${PROTECTED_PREFIX}v1:P(abc)`)
    for (const k of SIX.slice(1)) localStorage.setItem(k, k === 'vantory_permissions' ? '[]' : '1')
    const before = snapshot()
    net.on('GET', '/api/desktop/dashboard', answer)
    const s = await restoredStore()
    expect(await s.validateSession()).toEqual({ outcome: 'failed', failure })
    expect([s.token, s.isLoggedIn]).toEqual(['abc', true])
    expect(snapshot()).toEqual(before)
  })
})

test.each([
  ['admin', [], 'anything_at_all', true],
  ['superadmin', [], 'card_create', true],
  ['sub_account', ['blacklist_manage'], 'blacklist_manage', true],
  ['sub_account', ['blacklist_manage'], 'card_create', false],
  ['sub_account', ['card_create'], 'Card_Create', false],
  ['operator', ['card_create'], 'card_create', true],
  ['operator', [], 'card_create', false],
])('hasPermission: %s holding %j asked for %s → %s', async (role, perms, name, expected) => {
  localStorage.setItem('vantory_role', role)
  localStorage.setItem('vantory_permissions', JSON.stringify(perms))
  expect((await restoredStore()).hasPermission(name)).toBe(expected)
})

test.each([
  ['the server ends the token', { body: { message: '已退出登录' } }],
  ['the server refuses', { status: 401, body: { detail: '登录已失效，请重新登录' } }],
  ['no answer', 'network'],
] as const)('signOut asks the server to end the token and signs out here whatever the answer: %s', async (_, answer) => {
  shell = protectingShell()
  net.on('POST', '/api/packer_login', { body: { code: 0, token: 't1', username: 'u', user_id: 1 } })
  net.on('POST', '/api/logout', () => answer as Answer | 'network')
  const s = await restoredStore()
  await s.login('u', 'p')
  s.signOut()
  expect([s.token, s.isLoggedIn]).toEqual(['', false])
  expect(Object.values(snapshot()).every((v) => v === null)).toBe(true)
  await new Promise((r) => setTimeout(r, 0))
  const sent = net.requests('POST', '/api/logout')
  expect(sent.map((r) => r.headers.authorization)).toEqual(['Bearer t1'])
})

test('logout resets every field and removes the six keys', async () => {
  shell = protectingShell()
  net.on('POST', '/api/packer_login', { body: { code: 0, token: 't1', username: 'u', user_id: 1, role: 'superadmin' } })
  const s = await restoredStore()
  await s.login('u', 'p')
  s.logout()
  expect([s.token, s.username, s.userId, s.role, s.parentId, s.permissions, s.sessionValid]).toEqual([
    '', '', 0, 'admin', null, [], false,
  ])
  expect(Object.values(snapshot()).every((v) => v === null)).toBe(true)
})
