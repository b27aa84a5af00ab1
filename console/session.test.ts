// The session against late and overlapping answers: a 401 ends only the session that sent the
// request, a sign-out wins over a protection still running, and a
// return to the login view leaves nothing of the old view that could still act.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import { RouterView } from 'vue-router'
import { ElDialog } from 'element-plus'
import { apiClient } from './api/client'
import { confirmThen } from './composables/useConfirm'
import { useUserStore } from './stores/user'
import { mountApp, type Harness } from './testing/appHarness'
import { fakeNetwork, fakeShell, type FakeNetwork } from './testing/fakeNetwork'

vi.setConfig({ testTimeout: 30000 })

let net: FakeNetwork
let app: Harness | undefined
const Shell = defineComponent({ setup: () => () => h('div', { class: 'layout' }, [h(RouterView)]) })

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
  net = fakeNetwork()
  net.on('GET', '/api/desktop/dashboard', { body: {} })
  net.on('POST', '/api/packer_login', (req) => ({
    body: { code: 0, token: `T-${(req.body as { username: string }).username}`, username: 'x', user_id: 1, role: 'admin' },
  }))
})
afterEach(() => {
  app?.unmount()
  app = undefined
  net.restore()
})

function held<T>() {
  let release!: (v: T) => void
  const promise = new Promise<T>((r) => (release = r))
  return { promise, release }
}

describe('a 401 ends the session only when the request carried the current token', () => {
  test.each([
    ['an upload sent under T1 answers after the sign-in as T2', true, 'Dashboard', 'T-second'],
    ['a request sent under the current token', false, 'Login', ''],
  ])('%s', async (_n, signInAgain, route, token) => {
    localStorage.setItem('vantory_token', 'T-first')
    app = await mountApp('/admin/dashboard', { Layout: Shell })
    const answer = held<{ status: number; body: unknown }>()
    net.on('POST', '/api/desktop/lua-scripts/upload', () => answer.promise)
    const upload = apiClient.upload('/api/desktop/lua-scripts/upload', new FormData()).catch((e) => e)
    await flushPromises()
    if (signInAgain) await useUserStore().login('second', 'pw')
    answer.release({ status: 401, body: { detail: 'token expired' } })
    expect((await upload).response.status).toBe(401)
    await flushPromises()
    expect(app.router.currentRoute.value.name).toBe(route)
    expect(useUserStore().token).toBe(token)
  })
})

test('a sign-out while the token is being protected leaves nothing stored', async () => {
  const protecting = held<string>()
  const shell = fakeShell({ protect_text: () => protecting.promise, unprotect_text: () => '' })
  try {
    app = await mountApp('/login', { Layout: Shell })
    const user = useUserStore()
    const login = user.login('first', 'pw')
    await flushPromises()
    expect(shell.calls.map((c) => c.name)).toEqual(['protect_text'])
    user.logout()
    protecting.release('vantory-protected:v1:xyz')
    await login
    expect(Object.keys(localStorage).filter((k) => k.startsWith('vantory_'))).toEqual([])
    expect(user.token).toBe('')
  } finally {
    shell.remove()
  }
})

test('a 401 closes the old view\'s dialog and confirmation box, and the box can no longer act', async () => {
  localStorage.setItem('vantory_token', 'T-first')
  const action = vi.fn()
  const View = defineComponent({
    setup() {
      const open = ref(true)
      void confirmThen('危险操作', '确定删除？', action)
      return () => h(ElDialog, { modelValue: open.value, title: '编辑对话框' }, () => 'form')
    },
  })
  app = await mountApp('/admin/dashboard', { Layout: Shell, Dashboard: View })
  await flushPromises()
  const visible = (sel: string) =>
    Array.from(document.querySelectorAll<HTMLElement>(sel)).filter((e) => e.isConnected && e.style.display !== 'none')
  expect(visible('.el-message-box')).toHaveLength(1)
  expect(document.body.textContent).toContain('编辑对话框')
  const confirm = Array.from(document.querySelectorAll<HTMLButtonElement>('.el-message-box button')).find(
    (b) => b.textContent?.trim() === '确定',
  )!

  net.on('GET', '/api/desktop/cards', { status: 401, body: {} })
  await apiClient.get('/api/desktop/cards').catch(() => undefined)
  await flushPromises()
  expect(app.router.currentRoute.value.name).toBe('Login')
  confirm.click()
  await flushPromises()
  await new Promise((r) => setTimeout(r, 400))
  expect(action).not.toHaveBeenCalled()
  expect(document.body.textContent).not.toContain('编辑对话框')
  expect(visible('.el-message-box')).toHaveLength(0)
})
