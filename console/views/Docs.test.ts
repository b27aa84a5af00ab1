import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'

const api = vi.hoisted(() => ({ getDocsGuide: vi.fn() }))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Docs from './Docs.vue'
import { toast } from '../testing/toolkit'

// DOMPurify does not work on happy-dom's DOM (it drops formatting and keeps scripts there), so
// the sanitising itself is checked in Chromium: e2e/console/docs.test.ts.

enableAutoUnmount(afterEach)
// Mounting the toolkit's tables and dialogs is slow on a busy machine.
vi.setConfig({ testTimeout: 30000 })

const guide = (html: string, updated_at: string | null) => ({ data: { html, updated_at } })
const failure = (detail?: string) =>
  Object.assign(new Error('x'), { response: { status: 500, data: detail === undefined ? '<html>502</html>' : { detail } } })

beforeEach(() => {
  api.getDocsGuide.mockReset()
  toast.error.mockReset()
})

const hint = (w: VueWrapper) => w.find('.docs-updated')
const press = async (w: VueWrapper, text: string) => {
  await w.findAll('button').find((b) => b.text() === text)!.trigger('click')
  await flushPromises()
}

test.each([
  [null, null],
  ['', null],
  ['上周', '最后更新：上周'],
  ['2026-01-05T08:04:30Z', '最后更新：2026/1/5 16:04:30'],
])('updated_at %j gives the hint %j', async (updated, text) => {
  api.getDocsGuide.mockResolvedValue(guide('<h1>接入</h1>', updated))
  const w = mount(Docs)
  await flushPromises()
  expect(w.find('.docs-content').text()).toBe('接入')
  expect(hint(w).exists() ? hint(w).text() : null).toBe(text)
})

test('a failed first load shows the error block without a toast; 重试 loads again', async () => {
  api.getDocsGuide.mockRejectedValueOnce(failure()).mockRejectedValueOnce(failure('文档服务维护中')).mockResolvedValueOnce(guide('<p>ok</p>', null))
  const w = mount(Docs)
  await flushPromises()
  expect(w.find('.docs-error').text()).toContain('获取接入文档失败')
  await press(w, '重试')
  expect(w.find('.docs-error').text()).toContain('文档服务维护中')
  await press(w, '重试')
  expect(w.find('.docs-error').exists()).toBe(false)
  expect(w.find('.docs-content').text()).toBe('ok')
  expect(toast.error).not.toHaveBeenCalled()
})

test('a reload keeps the guide while it waits; a failed one hides it and keeps the earlier time', async () => {
  api.getDocsGuide.mockResolvedValueOnce(guide('<p>v1</p>', '上周'))
  const w = mount(Docs)
  await flushPromises()
  let reject!: (e: unknown) => void
  api.getDocsGuide.mockImplementationOnce(() => new Promise((_, r) => (reject = r)))
  await w.findAll('button').find((b) => b.text() === '刷新')!.trigger('click')
  expect(w.find('[data-testid="docs-skeleton"]').exists()).toBe(false)
  expect(w.find('.docs-content').text()).toBe('v1')
  reject(failure())
  await flushPromises()
  expect(w.find('.docs-content').exists()).toBe(false)
  expect(w.find('.docs-error').exists()).toBe(true)
  expect(hint(w).text()).toBe('最后更新：上周')
})

test('an empty guide shows an empty panel, and the next reload shows the skeleton while it waits', async () => {
  api.getDocsGuide.mockResolvedValueOnce(guide('', null))
  const w = mount(Docs)
  await flushPromises()
  expect(w.find('.docs-content').exists()).toBe(true)
  expect(w.find('.docs-content').text()).toBe('')
  api.getDocsGuide.mockImplementationOnce(() => new Promise(() => {}))
  await w.findAll('button').find((b) => b.text() === '刷新')!.trigger('click')
  expect(w.find('[data-testid="docs-skeleton"]').exists()).toBe(true)
})
