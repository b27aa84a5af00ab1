import { test, expect, toast, toastsShown } from '../fixtures'
import { publishUpdate } from '../support/publish'
import { installFakeBridge, shellCalls } from '../support/fakeBridge'
import type { Page } from '@playwright/test'
import { appVersion } from '../support/paths'

const BUSINESS = ['数据面板', '实例管理', '文件下发', '卡密管理', '云变量', '公告管理', '我的黑名单', '子账号', '事件日志', '接入文档']
const OPS = ['租户管理', '设备黑名单', '系统监控', '云更新推送', '全局日志', '系统设置']

const mainMenu = (page: Page) => page.getByRole('navigation', { name: '主菜单' })

test.describe('signing in', () => {
  for (const [username, items, role] of [
    ['superadmin', [...BUSINESS, ...OPS], '超级管理员'],
    ['tenant_a', BUSINESS, '主账号'],
    ['staff_a', ['数据面板', '卡密管理', '事件日志', '接入文档'], '子账号'],
  ] as const) {
    test(`${username} sees the menu of the role`, async ({ page, loginAs }) => {
      await loginAs(page, username)
      await expect(mainMenu(page).getByRole('link')).toHaveText([...items])
      await expect(page.locator('.user-chip')).toContainText(username)
      await expect(page.locator('.user-chip')).toContainText(role)
      await expect(page.locator('.crumb-current')).toHaveText('数据面板')
      await expect(page.locator('.sidebar-foot .version')).toHaveText(`v${appVersion}`)
    })
  }

  test('a sub-account is turned away from a route above its role, without a message', async ({ page, loginAs }) => {
    await loginAs(page, 'staff_none')
    await expect(mainMenu(page).getByRole('link')).toHaveText(['数据面板', '卡密管理', '事件日志', '接入文档'])
    await page.evaluate(() => (location.hash = '#/admin/software'))
    await expect(page).toHaveURL(/#\/admin\/dashboard$/)
    await expect(page.locator('.crumb-current')).toHaveText('数据面板')
    // Any toast of the refusal would have come with the redirect; the record keeps one that went.
    expect(await toastsShown(page, 'error')).toEqual([])
  })

  test('a wrong password and a switched-off account show the server’s message; the form keeps the text', async ({
    page,
    openConsole,
  }) => {
    await openConsole(page, '#/login')
    const name = page.getByPlaceholder('输入用户名')
    const pass = page.getByPlaceholder('输入密码')
    await name.fill('tenant_a')
    await pass.fill('wrong-password')
    await pass.press('Enter')
    await expect(toast(page, 'error', '用户名或密码错误')).toBeVisible()
    await expect(name).toHaveValue('tenant_a')
    await expect(pass).toHaveValue('wrong-password')

    await name.fill('tenant_off')
    await pass.fill('vantory123')
    await page.getByRole('button', { name: '登 录' }).click()
    await expect(toast(page, 'error', '账号已被停用，请联系管理员')).toBeVisible()
    await expect(page).toHaveURL(/#\/login$/)
  })

  test('an unreachable or failing server shows the network message', async ({ page, sandbox, openConsole }) => {
    await openConsole(page, '#/login')
    await sandbox.fault({ method: 'POST', path: '/api/packer_login', status: 502, raw_body: '<html>bad gateway</html>' })
    await page.getByPlaceholder('输入用户名').fill('tenant_a')
    await page.getByPlaceholder('输入密码').fill('vantory123')
    await page.getByPlaceholder('输入密码').press('Enter')
    await expect(toast(page, 'error', '网络错误，请检查服务器连接')).toBeVisible()
  })

  test('the validation texts and the Enter key in the user name field', async ({ page, openConsole }) => {
    await openConsole(page, '#/login')
    let logins = 0
    page.on('request', (r) => r.url().endsWith('/api/packer_login') && logins++)
    await page.getByRole('button', { name: '登 录' }).click()
    await expect(page.getByText('请输入用户名')).toBeVisible()
    await expect(page.getByText('请输入密码')).toBeVisible()
    // Focusing a field clears its own error only.
    await page.getByPlaceholder('输入用户名').fill('tenant_a')
    await expect(page.getByText('请输入用户名')).toBeHidden()
    await expect(page.getByText('请输入密码')).toBeVisible()
    await page.getByPlaceholder('输入用户名').press('Enter')
    await expect(page.getByPlaceholder('输入密码')).toBeFocused()
    await expect(page.getByText('请输入密码')).toBeHidden()
    expect(logins).toBe(0)
  })
})

test.describe('the session', () => {
  test('sign-out returns to the login view and the views behind it stay closed', async ({ page, loginAs }) => {
    await loginAs(page, 'tenant_a')
    await page.getByRole('button', { name: '退出' }).click()
    await expect(page).toHaveURL(/#\/login$/)
    await expect(page.getByPlaceholder('输入用户名')).toHaveValue('')
    const session = ['vantory_token', 'vantory_username', 'vantory_user_id', 'vantory_role', 'vantory_parent_id', 'vantory_permissions']
    expect(await page.evaluate((keys) => keys.filter((k) => localStorage.getItem(k) !== null), session)).toEqual([])
    await page.evaluate(() => (location.hash = '#/admin/cards'))
    await expect(page).toHaveURL(/#\/login$/)
  })

  test('a token expired mid-session returns to the login view once', async ({ page, sandbox, loginAs }) => {
    // The dashboard's own loads must be answered before the token goes, or their 401 (not the
    // menu click's) is the one that returns to the login view.
    let inFlight = 0
    page.on('request', () => inFlight++)
    page.on('requestfinished', () => inFlight--)
    page.on('requestfailed', () => inFlight--)
    await loginAs(page, 'tenant_a')
    await expect.poll(() => inFlight).toBe(0)
    await sandbox.expireTokens('tenant_a')
    const answers401: string[] = []
    page.on('response', (r) => r.status() === 401 && answers401.push(new URL(r.url()).pathname))
    const before = await page.evaluate(() => history.length)
    // The cards view asks for its cards and the software list at once: both answers are 401.
    await mainMenu(page).getByRole('link', { name: '卡密管理' }).click()
    await expect(page).toHaveURL(/#\/login$/)
    await expect(page.getByRole('button', { name: '登 录' })).toBeVisible()
    await expect.poll(() => answers401.length).toBeGreaterThanOrEqual(2)
    // One replacing navigation: the menu click added the only new history entry.
    expect(await page.evaluate(() => history.length)).toBe(before + 1)
    expect(await page.evaluate(() => localStorage.getItem('vantory_username'))).toBeNull()
  })

  test('a restored session is checked with the server at start', async ({ page, sandbox, loginAs, openConsole }) => {
    await installFakeBridge(page, { protect: true })
    await loginAs(page, 'tenant_a')
    const stored = await page.evaluate(() => localStorage.getItem('vantory_token'))
    expect(stored).toMatch(/^vantory-protected:v1:/)

    const checks: string[] = []
    page.on('request', (r) => r.headers()['x-session-check'] === '1' && checks.push(r.url()))
    await openConsole(page, '#/')
    await expect(page).toHaveURL(/#\/admin\/dashboard$/)
    expect(checks).toHaveLength(1)

    await sandbox.expireTokens('tenant_a')
    await openConsole(page, '#/admin/cards')
    await expect(page).toHaveURL(/#\/login$/)
    expect(await page.evaluate(() => localStorage.getItem('vantory_token'))).toBeNull()
  })
})

test.describe('console updates', () => {
  test('an optional update: card, download with progress, then the installer', async ({ page, sandbox, loginAs }) => {
    const pub = await publishUpdate(sandbox, { version: '5.3.0', notes: '1. 新增批量操作\n2. 修复已知问题' })
    await installFakeBridge(page, {
      version: '5.2.3',
      protect: true,
      download: { manual: true },
    })
    await loginAs(page, 'tenant_a')
    const card = page.getByRole('dialog', { name: '发现新版本 v5.3.0' })
    await expect(card).toBeVisible()
    await expect(card).toContainText('当前版本 v5.2.3')
    await expect(card.locator('.card-notes')).toHaveText('1. 新增批量操作\n2. 修复已知问题')

    await card.getByRole('button', { name: '一键升级' }).click()
    await expect(card.getByRole('button', { name: '下载中' })).toBeDisabled()
    await expect(card.getByRole('button', { name: '跳过此版本' })).toBeDisabled()
    expect((await shellCalls(page, 'download_update'))[0].args).toEqual({ url: pub.url, expectedSha256: pub.sha256 })
    await page.evaluate(() => window.__fakeShell!.emit('update://progress', { downloaded: 5, total: 10, percent: 50, speed_bps: 2048 }))
    await expect(card.locator('.progress-line')).toHaveText('50.0% · 2.0 KB/s')
    await page.evaluate(() => window.__fakeShell!.finish({ path: '/home/u/.local/share/com.vantory.desktop/updates/VantoryDesktop_setup_1.exe' }))
    await expect(card.locator('.status-line')).toHaveText('启动安装器…应用即将退出')
    await expect
      .poll(async () => (await shellCalls(page, 'install_update')).map((c) => c.args))
      .toEqual([{ path: '/home/u/.local/share/com.vantory.desktop/updates/VantoryDesktop_setup_1.exe' }])
  })

  test('the optional card stays within reach over an open dialog', async ({ page, sandbox, loginAs }) => {
    await publishUpdate(sandbox, { version: '5.3.2' })
    await loginAs(page, 'tenant_a')
    const card = page.getByRole('dialog', { name: '发现新版本 v5.3.2' })
    await expect(card).toBeVisible()
    await mainMenu(page).getByRole('link', { name: '我的黑名单' }).click()
    await page.locator('header', { hasText: '我的黑名单' }).getByRole('button', { name: '添加' }).click()
    const dialog = page.getByRole('dialog', { name: '添加黑名单' })
    await dialog.getByPlaceholder('HWID 或 IP 地址').fill('E2E-CARD-0001')
    // What the pointer meets at the card's buttons is the card, not the dialog's mask.
    const close = card.getByRole('button', { name: '稍后提醒' })
    await close.hover()
    await expect(page.getByRole('tooltip', { name: '稍后提醒' })).toBeVisible()
    await close.click({ timeout: 5000 })
    await expect(card).toBeHidden()
    await expect(dialog.getByPlaceholder('HWID 或 IP 地址')).toHaveValue('E2E-CARD-0001')
  })

  test('skipping the optional update hides it', async ({ page, sandbox, loginAs }) => {
    await publishUpdate(sandbox, { version: '5.3.1' })
    await loginAs(page, 'tenant_b')
    const card = page.getByRole('dialog', { name: '发现新版本 v5.3.1' })
    await card.getByRole('button', { name: '跳过此版本' }).click()
    await expect(toast(page, 'info', '已跳过此版本，下次发布新版本时再提醒')).toBeVisible()
    await expect(card).toBeHidden()
    // The card must stay hidden once the manual check has answered (it was hidden before it).
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/desktop/check-update')
    await page.getByRole('button', { name: '检查更新' }).click()
    expect((await (await answered).json()).latest_version).toBe('5.3.1')
    await expect(page.getByRole('button', { name: '检查更新' })).toBeEnabled()
    await expect(page.locator('.update-card')).toHaveCount(0)
  })

  test('a forced update covers the console; a failed download offers the browser', async ({ page, sandbox, loginAs }) => {
    await publishUpdate(sandbox, { version: '6.0.0', force: true })
    await installFakeBridge(page, {
      protect: true,
      download: { progress: [{ downloaded: 1, total: 10, percent: 10, speed_bps: 100 }], error: '下载失败，HTTP 404 Not Found' },
    })
    await loginAs(page, 'tenant_a')
    const overlay = page.getByRole('dialog', { name: '必须更新到 v6.0.0' })
    await expect(overlay).toBeVisible()
    await expect(overlay).toContainText('强制更新')
    await expect(overlay).toContainText(`当前版本 v${appVersion} 已不再受支持，请立即升级以继续使用。`)
    await expect(overlay).toContainText('（未填写更新说明）')
    await expect(overlay.getByRole('button')).toHaveText(['一键升级'])

    // Nothing beneath can be reached: not by the pointer, not by the keyboard.
    const cards = mainMenu(page).getByRole('link', { name: '卡密管理' })
    await expect(cards.click({ timeout: 1000 })).rejects.toThrow()
    await page.keyboard.press('Tab')
    await page.keyboard.press('Tab')
    expect(await page.evaluate(() => !!document.activeElement?.closest('.sidebar, .main'))).toBe(false)
    await expect(page).toHaveURL(/#\/admin\/dashboard$/)

    await overlay.getByRole('button', { name: '一键升级' }).click()
    await expect(overlay.locator('.status-line')).toHaveText('下载失败：下载失败，HTTP 404 Not Found')
    await expect(toast(page, 'error', '软件内更新失败：下载失败，HTTP 404 Not Found')).toBeVisible()
    await expect(overlay.getByRole('button')).toHaveText(['重试下载', '浏览器下载'])
    await overlay.getByRole('button', { name: '浏览器下载' }).click()
    await expect.poll(async () => (await shellCalls(page, 'open_url')).length).toBe(1)
  })

  test('a program of the system package offers the browser and says updates come through the package manager', async ({ page, sandbox, loginAs }) => {
    await publishUpdate(sandbox, { version: '6.0.0', force: true })
    await installFakeBridge(page, { protect: true, updateMode: 'package' })
    await loginAs(page, 'tenant_a')
    const overlay = page.getByRole('dialog', { name: '必须更新到 v6.0.0' })
    await expect(overlay.getByRole('button')).toHaveText(['浏览器下载'])
    await expect(overlay).toContainText('此程序由系统软件包安装，新版本请通过系统的软件包管理器更新；也可用浏览器下载安装包。')
    await overlay.getByRole('button', { name: '浏览器下载' }).click()
    await expect.poll(async () => (await shellCalls(page, 'open_url')).length).toBe(1)
    expect(await shellCalls(page, 'download_update')).toEqual([])
  })
})
