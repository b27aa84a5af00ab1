// Every list view loads through the one loader, so a slow answer for an old filter (or an old
// instance, or a superseded reload) never replaces what the newer request answered.
import { beforeEach, expect, test } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { ElPagination, ElSelect } from 'element-plus'
import type { Component } from 'vue'
import type { SentRequest } from '../testing/fakeNetwork'
import { viewsOnFakeNetwork } from '../testing/viewSetup'
import { cardsRouter } from '../testing/cardsApi'
import CloudVars from './CloudVars.vue'
import LuaScripts from './LuaScripts.vue'
import Cards from './Cards.vue'
import Logs from './Logs.vue'
import GlobalLogs from './GlobalLogs.vue'

const net = viewsOnFakeNetwork()
beforeEach(() => {
  net.on('GET', '/api/desktop/software', { body: [{ id: 1, name: '甲' }, { id: 2, name: '乙' }] })
  net.on('GET', '/api/desktop/file-distribution-software', {
    body: [{ id: 1, name: '甲', instance_id: 'I1' }, { id: 2, name: '乙', instance_id: 'I2' }],
  })
})

// Each answer names the request it answers in every column the views show.
const row = (marker: string) => ({
  id: 1,
  key: marker,
  value: marker,
  description: marker,
  message: marker,
  username: marker,
  software_id: 1,
  status: 'unused',
  version: 1,
})

const select = async (w: VueWrapper, index: number, value: unknown) => {
  const s = w.findAllComponents(ElSelect)[index]
  s.vm.$emit('update:modelValue', value)
  s.vm.$emit('change', value)
  await flushPromises()
}

interface Case {
  view: Component
  list: string
  paged: boolean
  /** Which request of the list (1-based) answers slowly. */
  slow: number
  /** Makes the newer requests, after the view's own first one. */
  then: (w: VueWrapper) => Promise<void>
  /** The view reads its route (the cards view takes a keyword from the address). */
  routed?: boolean
}

test.each<[string, Case]>([
  ['cloud variables: instance A, then B', {
    view: CloudVars, list: '/api/desktop/cloud-vars', paged: false, slow: 2,
    then: async (w) => { await select(w, 0, 1); await select(w, 0, 2) },
  }],
  ['file distribution: instance X at opening, then Y', {
    view: LuaScripts, list: '/api/desktop/lua-scripts', paged: false, slow: 1,
    then: (w) => select(w, 0, 2),
  }],
  ['cards: software A, then B', {
    view: Cards, list: '/api/desktop/cards', paged: true, slow: 2, routed: true,
    then: async (w) => { await select(w, 0, 1); await select(w, 0, 2) },
  }],
  ['event log: type error, then info', {
    view: Logs, list: '/api/desktop/logs', paged: true, slow: 2,
    then: async (w) => { await select(w, 0, 'error'); await select(w, 0, 'info') },
  }],
  ['global log: page 1 at opening, then page 2', {
    view: GlobalLogs, list: '/api/desktop/global-logs', paged: true, slow: 1,
    then: async (w) => { w.findComponent(ElPagination).vm.$emit('current-change', 2); await flushPromises() },
  }],
])('%s: the slow answer for the old filter never shows', async (_name, c) => {
  let release!: () => void
  const held = new Promise<void>((r) => (release = r))
  let n = 0
  net.on('GET', c.list, async (_req: SentRequest) => {
    const mine = ++n
    if (mine === c.slow) await held
    const items = [row(`answer-${mine}`)]
    return { body: c.paged ? { items, total: 40 } : items }
  })
  const w = mount(c.view, { attachTo: document.body, global: { plugins: c.routed ? [await cardsRouter()] : [] } })
  await flushPromises()
  await c.then(w)
  const newest = n
  expect(newest).toBeGreaterThan(c.slow)
  expect(w.text()).toContain(`answer-${newest}`)
  release()
  await flushPromises()
  expect(w.text()).toContain(`answer-${newest}`)
  expect(w.text()).not.toContain(`answer-${c.slow}`)
})
