import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import Login from './Login.vue'
import { fakeNetwork, type FakeNetwork } from '../testing/fakeNetwork'
import { clearToasts, mountApp, toasts, type Harness } from '../testing/appHarness'

let net: FakeNetwork
let app: Harness

beforeEach(async () => {
  localStorage.clear()
  clearToasts()
  net = fakeNetwork()
  net.on('GET', '/api/desktop/dashboard', { status: 200, body: {} })
  app = await mountApp('/login', { Login })
})
afterEach(() => {
  app.unmount()
  net.restore()
})

const input = (placeholder: string) => app.wrapper.get<HTMLInputElement>(`input[placeholder="${placeholder}"]`)
const user = () => input('输入用户名')
const pass = () => input('输入密码')
const submitButton = () => app.wrapper.get('button[aria-label="登 录"]')
const fieldErrors = () => app.wrapper.findAll('.field-error').map((e) => e.text())
const logins = () => net.requests('POST', '/api/packer_login')
// The toast is loaded when the first one is shown (utils/toast.ts): the first may take a moment.
const toastShown = (text: string) => vi.waitFor(() => expect(toasts()).toContain(text), { timeout: 20000 })

async function fill(name: string, password: string) {
  await user().setValue(name)
  await pass().setValue(password)
}

describe('validation', () => {
  test.each([
    ['both empty', '', '', ['请输入用户名', '请输入密码']],
    ['user name of spaces only', '   ', 'pw', ['请输入用户名']],
    ['password of spaces only', 'tenant_a', ' \t ', ['请输入密码']],
  ])('%s: field errors, nothing sent', async (_, name, password, errors) => {
    await fill(name, password)
    await submitButton().trigger('click')
    await flushPromises()
    expect(fieldErrors()).toEqual(errors)
    expect(logins()).toEqual([])
  })

  test('focusing a field with an error clears that field’s error only', async () => {
    await submitButton().trigger('click')
    await user().trigger('focus')
    expect(fieldErrors()).toEqual(['请输入密码'])
  })
})

describe('keys', () => {
  test('the view opens with the user name focused, ready to type', () => {
    expect(document.activeElement).toBe(user().element)
  })

  // The painted view the page showed before the application ran held a name (filled by the
  // system) but no focus: the view takes the name over and the password is what is left to type.
  test('the view opens with the password focused when the user name is already filled', async () => {
    app.unmount()
    const painted = document.createElement('div')
    painted.id = 'prepaint'
    painted.innerHTML = '<input name="username" autocomplete="username" value="tenant_a"><input name="password" type="password">'
    document.body.append(painted)
    app = await mountApp('/login', { Login })
    await flushPromises()
    expect(document.getElementById('prepaint')).toBeNull()
    expect(user().element.value).toBe('tenant_a')
    expect(document.activeElement).toBe(pass().element)
  })

  test('Enter in the user name field sends nothing and moves the focus to the password', async () => {
    await fill('tenant_a', 'pw')
    user().element.focus()
    await user().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(logins()).toEqual([])
    expect(document.activeElement).toBe(pass().element)
  })

  test('Enter in the password field sends exactly one login, even pressed twice while it runs', async () => {
    let release!: () => void
    net.on('POST', '/api/packer_login', () => new Promise((r) => (release = () => r({ body: { code: 1, message: 'x' } }))))
    await fill('tenant_a', 'pw')
    await pass().trigger('keydown', { key: 'Enter' })
    await pass().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(logins().length).toBe(1)
    expect(submitButton().attributes('disabled')).toBeDefined()
    release()
    await flushPromises()
    expect(submitButton().attributes('disabled')).toBeUndefined()
  })

  test('the eye button is outside the tab order and shows the password', async () => {
    const eye = app.wrapper.get('button[aria-label="显示密码"]')
    expect(eye.attributes('tabindex')).toBe('-1')
    expect(pass().attributes('type')).toBe('password')
    await eye.trigger('click')
    expect(pass().attributes('type')).toBe('text')
    expect(app.wrapper.find('button[aria-label="隐藏密码"]').exists()).toBe(true)
  })
})

describe('submitting', () => {
  test('code 0: sent as typed, success toast, the dashboard after its own session check', async () => {
    net.on('POST', '/api/packer_login', { body: { code: 0, token: 't', username: 'tenant_a', user_id: 2, role: 'admin' } })
    await fill(' tenant_a ', 'p w')
    await submitButton().trigger('click')
    await flushPromises()
    expect(logins()[0].body).toEqual({ username: ' tenant_a ', password: 'p w' })
    await toastShown('登录成功')
    expect(app.router.currentRoute.value.path).toBe('/admin/dashboard')
    expect(net.requests('GET', '/api/desktop/dashboard').length).toBe(1)
  })

  test('code 0 but the session check fails: stays on the login view with the form as typed', async () => {
    net.on('POST', '/api/packer_login', { body: { code: 0, token: 't', username: 'tenant_a', user_id: 2 } })
    net.on('GET', '/api/desktop/dashboard', { status: 401 })
    await fill('tenant_a', 'pw')
    await submitButton().trigger('click')
    await flushPromises()
    await toastShown('登录成功')
    expect(app.router.currentRoute.value.name).toBe('Login')
    expect([user().element.value, pass().element.value]).toEqual(['tenant_a', 'pw'])
  })

  test.each([
    ['non-zero code with a message', { body: { code: 1, message: '账号已停用' } }, '账号已停用'],
    ['non-zero code without a message', { body: { code: 2, message: '' } }, '登录失败'],
    ['HTTP 401 with a detail', { status: 401, body: { detail: '用户名或密码错误' } }, '网络错误，请检查服务器连接'],
    ['HTTP 500', { status: 500, body: {} }, '网络错误，请检查服务器连接'],
    ['no answer', 'network' as const, '网络错误，请检查服务器连接'],
  ])('%s: error toast, form kept', async (_, answer, shown) => {
    net.on('POST', '/api/packer_login', () => answer)
    await fill('tenant_a', 'pw')
    clearToasts()
    await submitButton().trigger('click')
    await flushPromises()
    await toastShown(shown)
    // that text alone: a server detail shown as well would be a second toast
    expect(toasts()).toEqual([shown])
    expect(app.router.currentRoute.value.name).toBe('Login')
    expect([user().element.value, pass().element.value]).toEqual(['tenant_a', 'pw'])
  })
})

test('footer: version until the shell reports another, legal links at the built-in server in a new window', () => {
  expect(app.wrapper.text()).toContain(`Vantory Desktop v${__APP_VERSION__}`)
  const links = app.wrapper.findAll('a').map((a) => [a.text(), a.attributes('href'), a.attributes('target')])
  const origin = new URL(__DEFAULT_SERVER_URL__).origin
  expect(links).toEqual([
    ['隐私声明', `${origin}/privacy.html`, '_blank'],
    ['用户使用协议', `${origin}/terms.html`, '_blank'],
  ])
})

test('the legal links ignore a configured server', async () => {
  app.unmount()
  localStorage.setItem('vantory_server_url', 'https://elsewhere.example.com')
  app = await mountApp('/login', { Login })
  expect(app.wrapper.get('a').attributes('href')).toBe(`${new URL(__DEFAULT_SERVER_URL__).origin}/privacy.html`)
})
