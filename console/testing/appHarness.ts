// Test helper: the console's real route table and guard with chosen views real and the rest
// stood in for, mounted the way App.vue mounts it, against the fake network.
import { defineComponent, h, type Component } from 'vue'
import { mount, flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, RouterView, type RouteRecordRaw, type Router } from 'vue-router'
import { createAppRouter, routes } from '../router'
import { installSession } from '../session'

export const StubView = defineComponent({
  name: 'StubView',
  props: {},
  setup: () => () => h('div', { class: 'stub-view' }, 'stub'),
})

function withViews(table: RouteRecordRaw[], real: Record<string, Component>): RouteRecordRaw[] {
  return table.map((r) => {
    const out = { ...r } as RouteRecordRaw & { component?: unknown; children?: RouteRecordRaw[] }
    if ('component' in r) {
      const key = typeof r.name === 'string' ? r.name : r.path === '/admin' ? 'Layout' : ''
      out.component = real[key] ?? StubView
    }
    if (r.children) out.children = withViews(r.children, real)
    return out as RouteRecordRaw
  })
}

export interface Harness {
  wrapper: VueWrapper
  router: Router
  go(path: string): Promise<void>
  unmount(): void
}

/** Mounts the route table with `real` views (by route name, 'Layout' for the layout) at `path`. */
export async function mountApp(path: string, real: Record<string, Component>): Promise<Harness> {
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createAppRouter(createMemoryHistory(), withViews(routes, real))
  installSession(pinia, router)
  const Root = defineComponent({ setup: () => () => h(RouterView) })
  await router.push(path).catch(() => undefined)
  const wrapper = mount(Root, { global: { plugins: [pinia, router] }, attachTo: document.body })
  await flushPromises()
  return {
    wrapper,
    router,
    async go(p: string) {
      await router.push(p).catch(() => undefined)
      await flushPromises()
    },
    unmount: () => wrapper.unmount(),
  }
}

/** Texts of the toasts currently shown, newest last. */
export function toasts(): string[] {
  return Array.from(document.body.querySelectorAll('.el-message')).map((e) => e.textContent?.trim() ?? '')
}

export function clearToasts(): void {
  for (const e of Array.from(document.body.querySelectorAll('.el-message'))) e.remove()
}
