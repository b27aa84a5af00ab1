// Sessions in the real program, one row per role: persisted settings and the protected token
// survive a restart; sign-out ends the session for good. And the link rule: the login view's legal links go to
// the open-URL facility while the window stays on its page.
import { test, expect } from '@playwright/test'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost, until } from '../support/shell'
import { BUSINESS, OPS, menuLabels, signIn, signOut } from '../support/shellConsole'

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

const ROLES = [
  { username: 'superadmin', role: 'superadmin', label: '超级管理员', menu: [...BUSINESS, ...OPS], above: null },
  { username: 'tenant_a', role: 'admin', label: '主账号', menu: BUSINESS, above: '#/admin/users' },
  { username: 'staff_a', role: 'sub_account', label: '子账号', menu: ['数据面板', '卡密管理', '事件日志', '接入文档'], above: '#/admin/users' },
] as const

for (const r of ROLES) {
  test(`${r.username}: the session survives a restart, with the token protected, and ends on sign-out`, async () => {
    let shell = await host.launch()
    await signIn(shell, r.username)
    const kept = await stored(shell)
    expect(kept.vantory_username).toBe(r.username)
    expect(kept.vantory_role).toBe(r.role)
    expect(kept.vantory_server_url).toBe(sandbox.url)
    // Written through the shell's protection, never in the clear.
    expect(kept.vantory_token).toMatch(/^vantory-protected:v1:/)
    const clear = await shell.invoke('unprotect_text', { text: kept.vantory_token })
    expect(clear.ok).toBe(true)
    expect(kept.vantory_token).not.toContain(clear.value)
    // The token the shell unseals is the one the server knows.
    const me = await sandbox.request('GET', '/api/desktop/dashboard', { token: clear.value })
    expect(me.status).toBe(200)

    // The theme is one of the persisted settings too (the folder keeps the last row's choice).
    const theme = (await shell.eval('document.documentElement.dataset.theme')) === 'dark' ? 'light' : 'dark'
    await shell.click(`button[aria-label="${theme === 'dark' ? '切换深色' : '切换浅色'}"]`)
    expect(await shell.eval('document.documentElement.dataset.theme')).toBe(theme)

    // A restart: the same per-user folder, straight to the dashboard without the login view.
    shell = await host.launch()
    await shell.waitForHash(/^#\/admin\/dashboard$/)
    await until(`the ${theme} theme restored`, async () => (await shell.eval('document.documentElement.dataset.theme')) === theme)
    const chip = await shell.eval<string>(`document.querySelector('.user-chip').textContent`)
    expect(chip).toContain(r.username)
    expect(chip).toContain(r.label)
    expect(await menuLabels(shell)).toEqual([...r.menu])
    await until('the dashboard figures', () => shell.eval<boolean>(`/^\\d/.test(document.querySelector('.stat-card__value')?.textContent.trim() ?? '')`))
    // The restored session's check has answered by now (the chip shows the user): no error toast came of it.
    expect(await shell.toastsShown('error')).toEqual([])
    if (r.above) {
      // Above its role: back to the dashboard.
      await shell.eval(`(location.hash = ${JSON.stringify(r.above)}, 1)`)
      await shell.waitForHash(/^#\/admin\/dashboard$/)
    }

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
}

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
