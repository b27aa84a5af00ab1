// What the window shows before the first view: the product and that it is busy, never nothing.
import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, type RouteRecordRaw } from 'vue-router'
import App from './App.vue'
import { createAppRouter, routes } from './router'
import { fakeNetwork, type FakeNetwork } from './testing/fakeNetwork'

vi.setConfig({ testTimeout: 30000 })
const View = defineComponent({ render: () => h('div', { class: 'some-view' }, 'view') })
const Shell = defineComponent({ render: () => h('div', [h('p', 'layout')]) })
const stubbed = (table: RouteRecordRaw[]): RouteRecordRaw[] =>
  table.map((r) => ({ ...r, ...('component' in r ? { component: r.path === '/admin' ? Shell : View } : {}), children: r.children && stubbed(r.children) }) as RouteRecordRaw)

let net: FakeNetwork
beforeEach(() => {
  localStorage.clear()
  net = fakeNetwork()
})
afterEach(() => net.restore())

test('with a stored token, the logo and a busy indicator show, in the chosen theme, until the session check lets the first view render', async () => {
  localStorage.setItem('vantory_token', 'tok')
  localStorage.setItem('vantory_theme', 'dark')
  document.documentElement.removeAttribute('data-theme')
  let answer!: () => void
  net.on('GET', '/api/desktop/dashboard', () => new Promise((r) => (answer = () => r({ body: {} }))))
  setActivePinia(createPinia())
  const router = createAppRouter(createMemoryHistory(), stubbed(routes))
  void router.push('/')
  const w = mount(App, { global: { plugins: [router] } })
  await flushPromises()
  const splash = w.find('[role="status"]')
  expect(splash.attributes('aria-busy')).toBe('true')
  expect(splash.find('img').attributes('src')).toBe('/img/logo.svg')
  expect(w.text()).not.toContain('layout')
  // The splash (and the panel of a check without an answer) come before any view that would apply the theme.
  expect(document.documentElement.dataset.theme).toBe('dark')

  answer()
  await flushPromises()
  expect(w.find('[role="status"]').exists()).toBe(false)
  expect(w.text()).toContain('layout')
})

test('a session check without an answer shows why in place of the first view; "重试" checks again and opens it', async () => {
  localStorage.setItem('vantory_token', 'tok')
  net.on('GET', '/api/desktop/dashboard', () => 'network')
  setActivePinia(createPinia())
  // As at start: the location names the view, and installing the router navigates there.
  const history = createMemoryHistory()
  history.replace('/admin/cards')
  const router = createAppRouter(history, stubbed(routes))
  const w = mount(App, { global: { plugins: [router] }, attachTo: document.body })
  await vi.waitFor(() => expect(w.find('[data-testid="check-failure"]').exists()).toBe(true))
  expect(w.text()).toContain('无法验证登录状态')
  expect(w.find('[data-testid="check-failure"]').text()).toBe('网络错误，请检查服务器连接')

  net.on('GET', '/api/desktop/dashboard', { body: {} })
  await w.findAll('button').find((b) => b.text() === '重试')!.trigger('click')
  await vi.waitFor(() => expect(w.text()).toContain('layout'))
  expect(router.currentRoute.value.name).toBe('Cards')
  expect(w.find('[data-testid="check-failure"]').exists()).toBe(false)
  w.unmount()
})
