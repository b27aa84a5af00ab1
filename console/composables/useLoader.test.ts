import { describe, it, expect, vi, beforeEach } from 'vitest'

const toast = vi.hoisted(() => ({ error: vi.fn() }))
vi.mock('element-plus', () => ({ ElMessage: toast }))

import { useLoader } from './useLoader'

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

beforeEach(() => toast.error.mockReset())

describe('useLoader: the newest request wins', () => {
  it.each([
    ['the old answer comes after the new one', 'after'],
    ['the old answer comes before the new one', 'before'],
  ])('%s: only the new answer is applied', async (_n, order) => {
    const old = deferred<string>()
    const fresh = deferred<string>()
    const applied: string[] = []
    const fetch = vi.fn().mockReturnValueOnce(old.promise).mockReturnValueOnce(fresh.promise)
    const l = useLoader(fetch, (v: string) => void applied.push(v), '获取失败')
    const first = l.load()
    const second = l.load()
    if (order === 'after') {
      fresh.resolve('B')
      await second
      expect(l.loading.value).toBe(false)
      old.resolve('A')
    } else {
      old.resolve('A')
      await first
      // The old answer ends nothing: the new request is still on its way.
      expect(l.loading.value).toBe(true)
      fresh.resolve('B')
    }
    await Promise.all([first, second])
    expect(applied).toEqual(['B'])
    expect(l.loading.value).toBe(false)
  })

  it('an old request that fails after a newer one succeeded shows no toast', async () => {
    const old = deferred<string>()
    const applied: string[] = []
    const fetch = vi.fn().mockReturnValueOnce(old.promise).mockResolvedValueOnce('B')
    const l = useLoader(fetch, (v: string) => void applied.push(v), '获取失败')
    const first = l.load()
    await l.load()
    old.reject({ response: { status: 500, data: { detail: '旧的失败' } } })
    await first
    expect(applied).toEqual(['B'])
    expect(toast.error).not.toHaveBeenCalled()
  })

  it.each([
    ['server detail shown', '获取失败', '无权访问'],
    ['fixed text', { fixed: '获取失败' }, '获取失败'],
  ] as const)('a failure keeps what was applied and toasts by its rule (%s)', async (_n, rule, text) => {
    const applied: string[] = []
    const fetch = vi
      .fn()
      .mockResolvedValueOnce('A')
      .mockRejectedValueOnce({ response: { status: 403, data: { detail: '无权访问' } } })
    const l = useLoader(fetch, (v: string) => void applied.push(v), rule)
    await l.load()
    await l.load()
    expect(applied).toEqual(['A'])
    expect(toast.error.mock.calls).toEqual([[text]])
    expect(l.loading.value).toBe(false)
  })
})
