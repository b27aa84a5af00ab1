import { describe, it, expect, vi, beforeEach } from 'vitest'
import type { AxiosResponse } from 'axios'

const toast = vi.hoisted(() => ({ error: vi.fn() }))
vi.mock('element-plus', () => ({ ElMessage: toast }))

import { usePagedList } from './usePagedList'
import type { Paged } from '../api/types'

type Row = { id: number }
const answer = (items: Row[], total: number) => ({ data: { items, total } }) as AxiosResponse<Paged<Row>>
const rows = (n: number, from = 1) => Array.from({ length: n }, (_, i) => ({ id: from + i }))

beforeEach(() => toast.error.mockReset())

describe('usePagedList', () => {
  it('moves to the new last page when a reload shrinks the total below the current page', async () => {
    // 41 rows, page 3 holds one; after it is deleted 40 remain: page 3 is gone.
    const server = { total: 41 }
    const fetch = vi.fn(async ({ page, page_size }: { page: number; page_size: number }) => {
      const start = (page - 1) * page_size
      return answer(rows(Math.max(0, Math.min(page_size, server.total - start)), start + 1), server.total)
    })
    const list = usePagedList<Row>(fetch, { pageSize: 20, failure: '获取失败' })
    await list.goTo(3)
    expect(list.items.value).toEqual([{ id: 41 }])
    server.total = 40
    await list.load()
    expect(fetch.mock.calls.map((c) => c[0].page)).toEqual([3, 3, 2])
    expect(list.page.value).toBe(2)
    expect(list.items.value.map((r) => r.id)).toEqual(rows(20, 21).map((r) => r.id))
    expect(list.total.value).toBe(40)
  })

  it('lands on page 1 when nothing is left', async () => {
    const fetch = vi.fn(async () => answer([], 0))
    const list = usePagedList<Row>(fetch, { pageSize: 20, failure: 'x' })
    await list.goTo(4)
    expect(list.page.value).toBe(1)
    expect(fetch.mock.calls.map((c) => (c as unknown as [{ page: number }])[0].page)).toEqual([4, 1])
  })

  it.each([
    ['server detail', { response: { status: 400, data: { detail: '无权访问' } } }, false, '无权访问'],
    ['no answer', new Error('Network Error'), false, '获取失败'],
    ['fallback only', { response: { status: 400, data: { detail: '无权访问' } } }, true, '获取失败'],
  ])('on failure (%s) keeps rows and total and toasts once', async (_n, err, fallbackOnly, text) => {
    const fetch = vi.fn().mockResolvedValueOnce(answer(rows(2), 2)).mockRejectedValueOnce(err)
    const onLoaded = vi.fn()
    const list = usePagedList<Row>(fetch, { pageSize: 20, failure: fallbackOnly ? { fixed: '获取失败' } : '获取失败', onLoaded })
    await list.load()
    await list.load()
    expect(list.items.value).toEqual(rows(2))
    expect(list.total.value).toBe(2)
    expect(list.loading.value).toBe(false)
    expect(toast.error).toHaveBeenCalledTimes(1)
    expect(toast.error).toHaveBeenCalledWith(text)
    expect(onLoaded).toHaveBeenCalledTimes(1)
  })
})
