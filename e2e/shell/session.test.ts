// Sessions in the real program: persisted settings and the protected token survive a restart;
// sign-out ends the session for good. And the link rule: the login view's legal links go to
// the open-URL facility while the window stays on its page.
import { test, expect } from '@playwright/test'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost, until } from '../support/shell'
import { signIn, signOut } from '../support/shellConsole'

test.describe.configure({ mode: 'serial', timeout: 180000 })

let sandbox: Sandbox
let host: ShellHost

test.beforeAll(async () => {
  sandbox = await startSandbox([])
  host = await ShellHost.start({ sandbox })
})

test.afterAll(async () => {
  await host?.stop()
  await sandbox?.stop()
})

const stored = (shell: Awaited<ReturnType<ShellHost['launch']>>) =>
  shell.eval<Record<string, string>>(`Object.fromEntries(Object.keys(localStorage).filter(k => k.startsWith('vantory_')).map(k => [k, localStorage.getItem(k)]))`)

test('a session survives a restart, with the token protected, and ends on sign-out', async () => {
  let shell = await host.launch()
  await signIn(shell, 'tenant_a')
  const kept = await stored(shell)
  expect(kept.vantory_username).toBe('tenant_a')
  expect(kept.vantory_role).toBe('admin')
  expect(kept.vantory_server_url).toBe(sandbox.url)
  // Written through the shell's protection, never in the clear.
  expect(kept.vantory_token).toMatch(/^vantory-protected:v1:/)
  const clear = await shell.invoke('unprotect_text', { text: kept.vantory_token })
  expect(clear.ok).toBe(true)
  expect(kept.vantory_token).not.toContain(clear.value)
  // The token the shell unseals is the one the server knows.
  const me = await sandbox.request('GET', '/api/desktop/dashboard', { token: clear.value })
  expect(me.status).toBe(200)

  // The theme is one of the persisted settings too.
  await shell.click('button[aria-label="切换深色"]')
  expect(await shell.eval('document.documentElement.dataset.theme')).toBe('dark')

  // A restart: the same per-user folder, straight to the dashboard without the login view.
  shell = await host.launch()
  await shell.waitForHash(/^#\/admin\/dashboard$/)
  await until('the dark theme restored', async () => (await shell.eval('document.documentElement.dataset.theme')) === 'dark')
  expect(await shell.eval(`document.querySelector('.user-chip').textContent`)).toContain('tenant_a')
  await until('the dashboard figures', () => shell.eval<boolean>(`/^\\d/.test(document.querySelector('.stat-card__value')?.textContent.trim() ?? '')`))
  // The restored session's check has answered by now (the chip shows the user): no error toast came of it.
  expect(await shell.toastsShown('error')).toEqual([])

  await signOut(shell)
  const after = await stored(shell)
  for (const k of ['vantory_token', 'vantory_username', 'vantory_role', 'vantory_permissions']) expect(after[k], k).toBeUndefined()

  // Signed out stays signed out across a restart.
  shell = await host.launch()
  await shell.waitForHash(/^#\/login$/)
  await shell.eval(`(location.hash = '#/admin/cards', 1)`)
  await shell.waitForHash(/^#\/login$/)
  await shell.quit()
})

test('a sub-account signs in and sees its menu; its token also survives a restart', async () => {
  let shell = await host.launch()
  await signIn(shell, 'staff_a')
  expect(await shell.eval(`document.querySelector('.user-chip').textContent`)).toContain('子账号')
  shell = await host.launch()
  await shell.waitForHash(/^#\/admin\/dashboard$/)
  expect(await shell.eval(`[...document.querySelectorAll('nav.menu .menu-label')].map(e => e.textContent.trim())`)).toEqual([
    '数据面板', '卡密管理', '事件日志', '接入文档',
  ])
  // Above its role: back to the dashboard.
  await shell.eval(`(location.hash = '#/admin/users', 1)`)
  await shell.waitForHash(/^#\/admin\/dashboard$/)
  await signOut(shell)
  await shell.quit()
})

test('the legal links of the login view open in the browser; the window stays', async () => {
  const shell = await host.launch()
  await shell.waitForHash(/^#\/login$/)
  const before = await shell.eval<string>('location.href')
  const links: { text: string; href: string }[] = await shell.eval(
    `[...document.querySelectorAll('a[target="_blank"]')].map(a => ({ text: a.textContent.trim(), href: a.href }))`,
  )
  expect(links.map((l) => l.text)).toEqual(['隐私声明', '用户使用协议'])
  expect(links[0].href).toMatch(/^https:\/\/[^/]+\/privacy\.html$/)
  expect(links[1].href).toMatch(/^https:\/\/[^/]+\/terms\.html$/)
  for (const l of links) await shell.click('a[target="_blank"]', l.text)
  await until('both links reach the open-URL facility', async () => host.opened().length >= 2, 20000)
  // One handler process per link: they may write in either order.
  expect(host.opened().sort()).toEqual(links.map((l) => l.href).sort())
  expect(await shell.eval('location.href')).toBe(before)
  expect(await shell.driver.getAllWindowHandles()).toHaveLength(1)
  await shell.quit()
})
