// What the window shows before the first view: the product and that it is busy, never nothing.
import { afterEach, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, type RouteRecordRaw } from 'vue-router'
import App from './App.vue'
import { createAppRouter, routes } from './router'
import { fakeNetwork } from './testing/fakeNetwork'

vi.setConfig({ testTimeout: 30000 })
const View = defineComponent({ render: () => h('div', { class: 'some-view' }, 'view') })
const Shell = defineComponent({ render: () => h('div', [h('p', 'layout')]) })
const stubbed = (table: RouteRecordRaw[]): RouteRecordRaw[] =>
  table.map((r) => ({ ...r, ...('component' in r ? { component: r.path === '/admin' ? Shell : View } : {}), children: r.children && stubbed(r.children) }) as RouteRecordRaw)

const net = fakeNetwork()
afterEach(() => net.restore())

test('with a stored token, the logo and a busy indicator show until the session check lets the first view render', async () => {
  localStorage.setItem('vantory_token', 'tok')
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

  answer()
  await flushPromises()
  expect(w.find('[role="status"]').exists()).toBe(false)
  expect(w.text()).toContain('layout')
})
