import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installClientHooks } from '../api/client'
import { fakeNetwork, fakeShell, type FakeNetwork } from '../testing/fakeNetwork'
import { useUpdateChecker } from './updateChecker'

const answer = (over: Record<string, unknown> = {}) => ({
  has_update: true,
  force_update: false,
  latest_version: '5.3.0',
  update_url: 'https://dl.example.com/setup.exe',
  update_content: '修复若干问题',
  sha256: '',
  ...over,
})

let net: FakeNetwork
let shell: ReturnType<typeof fakeShell> | undefined
beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  installClientHooks({ token: () => 'tok', onUnauthorized: async () => undefined })
  net = fakeNetwork()
})
afterEach(() => {
  net.restore()
  shell?.remove()
  shell = undefined
  vi.useRealTimers()
})
const checkUrls = () => net.requests('GET', '/api/desktop/check-update').map((r) => new URL(r.url).search)

describe('should prompt and forced', () => {
  test.each([
    ['no update', { has_update: false }, '', false, false],
    ['optional update', {}, '', true, false],
    ['optional update, that version skipped', {}, '5.3.0', false, false],
    ['optional update, an older version skipped', {}, '5.2.9', true, false],
    ['forced update, that version skipped', { force_update: true }, '5.3.0', true, true],
    ['force flag without an update', { has_update: false, force_update: true }, '', false, false],
    ['empty version with nothing skipped', { latest_version: '' }, '', true, false],
  ])('%s', async (_, over, skipped, prompt, forced) => {
    if (skipped) localStorage.setItem('vantory_skip_ver', skipped)
    net.on('GET', '/api/desktop/check-update', { body: answer(over) })
    const c = useUpdateChecker()
    await c.check()
    expect([c.shouldPrompt, c.forced]).toEqual([prompt, forced])
  })
})

test('skipping 5.3.0 stores it and clears the result; publishing 5.3.1 prompts again', async () => {
  net.on('GET', '/api/desktop/check-update', { body: answer() })
  const c = useUpdateChecker()
  await c.check()
  c.skipVersion()
  expect([localStorage.getItem('vantory_skip_ver'), c.result, c.shouldPrompt]).toEqual(['5.3.0', null, false])
  await c.check()
  expect(c.shouldPrompt).toBe(false)
  net.on('GET', '/api/desktop/check-update', { body: answer({ latest_version: '5.3.1' }) })
  await c.check()
  expect(c.shouldPrompt).toBe(true)
})

test('dismiss means later: a silent check (the settings view opening) shows the result but does not prompt; the next periodic or a manual check does', async () => {
  vi.useFakeTimers()
  net.on('GET', '/api/desktop/check-update', { body: answer() })
  const c = useUpdateChecker()
  await c.check()
  c.dismiss()
  expect([c.result, c.shouldPrompt, localStorage.getItem('vantory_skip_ver')]).toEqual([null, false, null])
  await c.check(true)
  expect([c.result?.latest_version, c.shouldPrompt]).toEqual(['5.3.0', false])
  await c.check(false)
  expect(c.shouldPrompt).toBe(true)

  c.dismiss()
  c.startPeriodic()
  await vi.advanceTimersByTimeAsync(0)
  expect(c.shouldPrompt).toBe(true)
  c.dismiss()
  await vi.advanceTimersByTimeAsync(1800000)
  expect(c.shouldPrompt).toBe(true)
  c.stopPeriodic()
})

test('a forced update is never held back by a dismiss', async () => {
  net.on('GET', '/api/desktop/check-update', { body: answer() })
  const c = useUpdateChecker()
  await c.check()
  c.dismiss()
  net.on('GET', '/api/desktop/check-update', { body: answer({ force_update: true }) })
  await c.check(true)
  expect([c.shouldPrompt, c.forced]).toEqual([true, true])
})

describe('checking', () => {
  test('a success records the time and sets current_version to the version sent', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_750_000_000_123)
    net.on('GET', '/api/desktop/check-update', { body: answer({ current_version: '1.0.0' }) })
    const c = useUpdateChecker()
    const r = await c.check()
    expect(r?.current_version).toBe(__APP_VERSION__)
    expect([c.lastCheck, localStorage.getItem('vantory_last_check')]).toEqual([1_750_000_000_123, '1750000000123'])
  })

  test('a failed check keeps the previous result and vantory_last_check; silent swallows, non-silent throws', async () => {
    localStorage.setItem('vantory_last_check', '1700000000000')
    net.on('GET', '/api/desktop/check-update', { body: answer() })
    const c = useUpdateChecker()
    await c.check()
    const stored = localStorage.getItem('vantory_last_check')
    const previous = c.result
    net.on('GET', '/api/desktop/check-update', { status: 500, body: { detail: 'boom' } })
    expect(await c.check(true)).toBeNull()
    await expect(c.check(false)).rejects.toMatchObject({ response: { status: 500 } })
    expect([c.result, localStorage.getItem('vantory_last_check'), c.checking]).toEqual([previous, stored, false])
  })

  test.each([
    ['no shell', undefined, `?current_version=${__APP_VERSION__}`],
    ['the shell refusing', () => Promise.reject('拒绝'), `?current_version=${__APP_VERSION__}`],
    ['the shell answering an empty text', () => '', `?current_version=${__APP_VERSION__}`],
    ['the shell answering another version', () => '9.8.7', '?current_version=9.8.7'],
  ])('version lookup with %s', async (_, getVersion, query) => {
    if (getVersion) shell = fakeShell({ get_app_version: getVersion })
    net.on('GET', '/api/desktop/check-update', { body: answer({ has_update: false }) })
    const c = useUpdateChecker()
    await c.check()
    await c.check()
    expect(checkUrls()).toEqual([query, query])
    expect(c.versionLookedUp).toBe(true)
    expect(shell ? shell.calls.filter((x) => x.name === 'get_app_version').length : 0).toBe(shell ? 1 : 0)
  })

  test.each([
    ['an array', '[]'],
    ['a JSON text', '"ok"'],
    ['null', 'null'],
    ['a number', '42'],
    ['a page', '<html><body>502 Bad Gateway</body></html>'],
  ])('an answer that is %s is a failed check', async (_, body) => {
    net.on('GET', '/api/desktop/check-update', { body: answer() })
    const c = useUpdateChecker()
    await c.check()
    const [previous, stored] = [c.result, localStorage.getItem('vantory_last_check')]
    net.on('GET', '/api/desktop/check-update', { body })
    expect(await c.check(true)).toBeNull()
    await expect(c.check(false)).rejects.toThrow('检查更新的应答无法识别')
    expect([c.result, localStorage.getItem('vantory_last_check'), c.checking]).toEqual([previous, stored, false])
  })

  test('overlapping checks: the answer that arrives last wins, the first to end clears checking', async () => {
    const waiting: ((a: { body: unknown }) => void)[] = []
    net.on('GET', '/api/desktop/check-update', () => new Promise((r) => waiting.push(r)))
    const c = useUpdateChecker()
    const first = c.check()
    const second = c.check()
    await vi.waitFor(() => expect(waiting).toHaveLength(2))
    waiting[1]({ body: answer({ latest_version: '5.4.0' }) })
    await second
    expect([c.result?.latest_version, c.checking]).toEqual(['5.4.0', false])
    waiting[0]({ body: answer({ latest_version: '5.3.0' }) })
    await first
    expect(c.result?.latest_version).toBe('5.3.0')
    expect(checkUrls()).toHaveLength(2)
  })

  test('checking is set while a check waits for its answer', async () => {
    let release!: () => void
    net.on('GET', '/api/desktop/check-update', () => new Promise((r) => (release = () => r({ body: answer() }))))
    const c = useUpdateChecker()
    const pending = c.check()
    await vi.waitFor(() => expect(checkUrls().length).toBe(1))
    expect(c.checking).toBe(true)
    release()
    await pending
    expect(c.checking).toBe(false)
  })

  test('periodic: one check at once, then every interval, none after stop', async () => {
    vi.useFakeTimers()
    net.on('GET', '/api/desktop/check-update', { body: answer({ has_update: false }) })
    const c = useUpdateChecker()
    c.startPeriodic()
    await vi.advanceTimersByTimeAsync(0)
    expect(checkUrls().length).toBe(1)
    await vi.advanceTimersByTimeAsync(1800000 - 1)
    expect(checkUrls().length).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(checkUrls().length).toBe(2)
    c.startPeriodic() // a restart replaces the timer and checks at once
    await vi.advanceTimersByTimeAsync(1800000)
    expect(checkUrls().length).toBe(4)
    c.stopPeriodic()
    await vi.advanceTimersByTimeAsync(3 * 1800000)
    expect(checkUrls().length).toBe(4)
  })
})
