import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { apiClient, DEFAULT_SERVER_URL, encodeQuery, getApiBase, installClientHooks, joinUrl } from './client'
import { errorText } from '../utils/errorText'
import { fakeNetwork, type FakeNetwork } from '../testing/fakeNetwork'

let net: FakeNetwork
let token = ''
const onUnauthorized = vi.fn(async () => undefined)

beforeEach(() => {
  localStorage.clear()
  token = ''
  onUnauthorized.mockReset()
  onUnauthorized.mockImplementation(async () => undefined)
  installClientHooks({ token: () => token, onUnauthorized })
  net = fakeNetwork()
})
afterEach(() => net.restore())

describe('getApiBase', () => {
  test.each([
    ['absent', null, DEFAULT_SERVER_URL],
    ['empty', '', DEFAULT_SERVER_URL],
    ['plain http', 'http://10.0.0.5:8000', DEFAULT_SERVER_URL],
    ['HTTPS in capitals', 'HTTPS://api.example.com', DEFAULT_SERVER_URL],
    ['https with trailing slash', 'https://api.example.com/', 'https://api.example.com/'],
  ])('%s', (_, stored, expected) => {
    if (stored !== null) localStorage.setItem('vantory_server_url', stored)
    expect(getApiBase()).toBe(expected)
  })

  test('the built-in default is an https origin', () => {
    expect(DEFAULT_SERVER_URL.startsWith('https://')).toBe(true)
  })

  test('a stored server is used from the next request on, with exactly one slash', async () => {
    await apiClient.get('/api/desktop/logs').catch(() => undefined)
    localStorage.setItem('vantory_server_url', 'https://api.example.com/')
    await apiClient.get('/api/desktop/logs').catch(() => undefined)
    expect(net.sent.map((r) => r.url)).toEqual([
      joinUrl(DEFAULT_SERVER_URL, '/api/desktop/logs'),
      'https://api.example.com/api/desktop/logs',
    ])
  })
})

test.each([
  ['https://h', '/a/b', 'https://h/a/b'],
  ['https://h/', '/a', 'https://h/a'],
  ['https://h//', '//a', 'https://h/a'],
  ['https://h/base', 'a', 'https://h/base/a'],
])('joinUrl(%s, %s)', (base, path, url) => {
  expect(joinUrl(base, path)).toBe(url)
})

describe('query encoding', () => {
  test.each([
    ['null and absent left out, empty kept', { a: null, b: undefined, c: '', d: 1 }, 'c=&d=1'],
    ['order kept', { z: 1, a: 2 }, 'z=1&a=2'],
    ['":", "$" and "," kept, space as +', { t: '2024-01-01 10:00:00', k: 'a$b,c' }, 't=2024-01-01+10:00:00&k=a$b,c'],
    ['reserved characters escaped', { q: 'a&b=c+d/e?' }, 'q=a%26b%3Dc%2Bd%2Fe%3F'],
    ['text beyond ASCII escaped', { q: '卡' }, 'q=%E5%8D%A1'],
    ['lists as repeated plain names', { card_ids: [1, 2] }, 'card_ids=1&card_ids=2'],
    ['booleans as words', { on: true }, 'on=true'],
  ])('%s', (_, params, query) => {
    expect(encodeQuery(params)).toBe(query)
  })

  test('deleting cards 1 and 2 puts the list in the URL without brackets or indexes', async () => {
    net.on('DELETE', '/api/desktop/cards', { status: 200, body: {} })
    await apiClient.delete('/api/desktop/cards', { params: { card_ids: ['1', '2'], keep: null } })
    expect(net.sent[0].url).toMatch(/\/api\/desktop\/cards\?card_ids=1&card_ids=2$/)
  })
})

describe('request step', () => {
  test('the bearer token goes on every request but the login', async () => {
    token = 'tok-1'
    await apiClient.post('/api/packer_login', { username: 'a', password: 'b' }).catch(() => undefined)
    await apiClient.get('/api/desktop/cards').catch(() => undefined)
    await apiClient.post('/auth/custom/send-code', { email: 'x' }).catch(() => undefined)
    expect(net.sent.map((r) => r.headers.authorization)).toEqual([undefined, 'Bearer tok-1', 'Bearer tok-1'])
  })

  test('no token, no Authorization header', async () => {
    await apiClient.get('/api/desktop/cards').catch(() => undefined)
    expect(net.sent[0].headers.authorization).toBeUndefined()
  })

  test('JSON bodies go as JSON', async () => {
    await apiClient.post('/api/desktop/cards/status', { status: 'banned', card_ids: [1] }).catch(() => undefined)
    expect(net.sent[0].headers['content-type']).toBe('application/json')
    expect(net.sent[0].body).toEqual({ status: 'banned', card_ids: [1] })
  })

  test('ordinary requests have the 15000 ms limit, uploads none, with whole-percent progress when the size is known', async () => {
    net.on('POST', '/api/desktop/lua-scripts/upload', (req) => {
      req.config.onUploadProgress?.({ loaded: 1, total: 3, bytes: 1, lengthComputable: true } as never)
      req.config.onUploadProgress?.({ loaded: 5, bytes: 5, lengthComputable: false } as never)
      req.config.onUploadProgress?.({ loaded: 3, total: 3, bytes: 2, lengthComputable: true } as never)
      return { status: 200, body: { id: 1 } }
    })
    const progress: number[] = []
    const form = new FormData()
    form.append('software_id', '1')
    form.append('file', new Blob(['print(1)']), 'a.lua')
    await apiClient.upload('/api/desktop/lua-scripts/upload', form, (p) => progress.push(p))
    await apiClient.get('/api/desktop/cards').catch(() => undefined)
    expect(net.sent.map((r) => r.timeout)).toEqual([0, 15000])
    expect(progress).toEqual([33, 100])
    expect(net.sent[0].body).toBeInstanceOf(FormData)
  })
})

describe('response step', () => {
  test('two 401 answers at once: one logout-and-return, both callers fail', async () => {
    token = 'tok'
    let settle!: () => void
    onUnauthorized.mockImplementation(() => new Promise<undefined>((r) => (settle = () => r(undefined))))
    net.on('GET', '/api/desktop/cards', { status: 401, body: { detail: 'expired' } })
    net.on('GET', '/api/desktop/logs', { status: 401, body: { detail: 'expired' } })
    const results = await Promise.allSettled([apiClient.get('/api/desktop/cards'), apiClient.get('/api/desktop/logs')])
    expect(results.map((r) => r.status)).toEqual(['rejected', 'rejected'])
    expect(onUnauthorized).toHaveBeenCalledTimes(1)

    // Once the return to login has settled, a later 401 ends the (new) session again.
    onUnauthorized.mockImplementation(async () => undefined)
    settle()
    await vi.waitFor(async () => {
      await apiClient.get('/api/desktop/cards').catch(() => undefined)
      expect(onUnauthorized).toHaveBeenCalledTimes(2)
    })
  })

  test('a failed return to login still clears the flag', async () => {
    token = 'tok'
    onUnauthorized.mockImplementationOnce(async () => {
      throw new Error('navigation aborted')
    })
    net.on('GET', '/api/desktop/cards', { status: 401 })
    await apiClient.get('/api/desktop/cards').catch(() => undefined)
    await new Promise((r) => setTimeout(r, 0))
    await apiClient.get('/api/desktop/cards').catch(() => undefined)
    expect(onUnauthorized).toHaveBeenCalledTimes(2)
  })

  test.each([
    ['sent without a token', '', 'T2', 0],
    ['sent with a token since replaced', 'T1', 'T2', 0],
    ['sent with a token since ended', 'T1', '', 0],
    ['sent with the current token', 'T1', 'T1', 1],
  ])('a 401 to a request %s ends the session only when it carried the current one', async (_n, sent, now, calls) => {
    let answer!: () => void
    net.on('GET', '/api/desktop/cards', () => new Promise((r) => (answer = () => r({ status: 401, body: {} }))))
    token = sent
    const p = apiClient.get('/api/desktop/cards').catch((e: unknown) => e)
    await vi.waitFor(() => expect(net.sent).toHaveLength(1))
    token = now
    answer()
    expect(await p).toMatchObject({ response: { status: 401 } })
    expect(onUnauthorized).toHaveBeenCalledTimes(calls)
  })

  test.each([
    ['the login', 'POST', '/api/packer_login', {}],
    ['the session check', 'GET', '/api/desktop/dashboard', { 'X-Session-Check': '1' }],
  ])('a 401 to %s neither logs out nor navigates', async (_, method, path, headers) => {
    net.on(method, path, { status: 401, body: { detail: 'no' } })
    const p =
      method === 'GET'
        ? apiClient.get(path, { headers })
        : apiClient.post(path, { username: 'a', password: 'b' }, { headers })
    await expect(p).rejects.toMatchObject({ response: { status: 401 } })
    expect(onUnauthorized).not.toHaveBeenCalled()
  })

  test.each([
    ['detail sent', { status: 400, body: { detail: '卡密不存在' } }, '卡密不存在'],
    ['empty detail', { status: 400, body: { detail: '' } }, '操作失败'],
    ['body that is not JSON', { status: 502, body: '<html>Bad Gateway</html>' }, '操作失败'],
  ])('failure text: %s', async (_, answer, shown) => {
    net.on('GET', '/api/desktop/cards', answer)
    const err = await apiClient.get('/api/desktop/cards').catch((e: unknown) => e)
    expect(errorText(err, '操作失败')).toBe(shown)
  })

  test('no answer at all fails without a response', async () => {
    net.on('GET', '/api/desktop/cards', () => 'network')
    const err = (await apiClient.get('/api/desktop/cards').catch((e: unknown) => e)) as { response?: unknown }
    expect(err.response).toBeUndefined()
    expect(errorText(err, '获取卡密列表失败')).toBe('获取卡密列表失败')
  })

  test('a success body is passed on parsed', async () => {
    net.on('GET', '/api/desktop/cards', { status: 200, body: { items: [{ id: 1 }], total: 1 } })
    const res = await apiClient.get('/api/desktop/cards', { params: { page: 1, page_size: 20 } })
    expect(res.data).toEqual({ items: [{ id: 1 }], total: 1 })
    expect(net.sent[0].url).toMatch(/\?page=1&page_size=20$/)
  })
})
