// Publishing a console version: upload, detected version, push, a tenant's console told about it,
// the superadmin's own in-app upgrade through the shell, and withdrawal.
import { test, expect } from '../fixtures'
import { installFakeBridge, shellCalls } from '../support/fakeBridge'

test('upload an installer, push it to every console, upgrade from the settings, withdraw it', async ({
  page,
  browser,
  loginAs,
  sandbox,
}) => {
  // Two consoles and a whole publishing round: more than one ordinary test's time.
  test.slow()
  await installFakeBridge(page, {
    version: '5.2.3',
    download: { progress: [{ downloaded: 10, total: 20, percent: 50, speed_bps: 2048 }], path: '/tmp/VantoryDesktop_setup_7.exe' },
  })
  await loginAs(page, 'superadmin')
  const menu = page.getByRole('navigation', { name: '主菜单' })
  await menu.getByRole('link', { name: '云更新推送' }).click()
  await expect(page.getByText('当前尚未推送任何桌面客户端更新')).toBeVisible()

  // A file name with a version: the server reads it from the name.
  await page.getByTestId('installer-input').setInputFiles({
    name: 'VantoryDesktop_9.9.9.exe',
    mimeType: 'application/octet-stream',
    buffer: Buffer.alloc(3000, 7),
  })
  await expect(page.locator('.el-message--success', { hasText: '上传成功，已自动识别版本 v9.9.9' })).toBeVisible()
  const version = page.getByPlaceholder('上传安装包后自动从 PE 元数据填充')
  await expect(version).toHaveValue('9.9.9')
  await expect(version).toHaveAttribute('readonly', '')
  await expect(page.getByText('已从 文件名 自动读取')).toBeVisible()
  await expect(page.getByText(/^2\.9 KB · SHA256: [0-9a-f]{16}…$/)).toBeVisible()
  await expect(page.getByPlaceholder('上传后自动填充，或粘贴外部链接')).toHaveValue(/^https:\/\/127\.0\.0\.1:\d+\/.+\.exe$/)

  await page.getByPlaceholder('1. 修复...', { exact: false }).fill('1. 修复登录问题')
  await page.getByRole('button', { name: '推送到所有客户端' }).click()
  const box = page.getByRole('dialog', { name: '确认推送' })
  await expect(box).toContainText('确认推送 v9.9.9 到所有桌面客户端？')
  await box.getByRole('button', { name: '确定' }).click()
  await expect(page.locator('.el-message--success', { hasText: '已推送 v9.9.9' })).toBeVisible()
  await expect(page.getByText('当前正在推送 v9.9.9')).toBeVisible()
  await expect(page.getByText('可选更新')).toBeVisible()

  // A tenant signing in now is offered the update.
  const tenantContext = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'zh-CN' })
  const tenant = await tenantContext.newPage()
  await loginAs(tenant, 'tenant_a')
  await expect(tenant.getByText('发现新版本 v9.9.9')).toBeVisible()
  await expect(tenant.getByText('1. 修复登录问题')).toBeVisible()
  await tenantContext.close()

  // The settings view's upgrade goes through the shell's download and install.
  // The update prompt offers its own "一键升级" too; this one is the settings panel's.
  await menu.getByRole('link', { name: '系统设置' }).click()
  const panel = page.getByTestId('update-panel')
  await panel.getByRole('button', { name: '立即检查更新' }).click()
  await expect(panel.getByText('有新版本可更新')).toBeVisible()
  await expect(panel.getByTestId('latest-version')).toHaveText('v9.9.9')
  await panel.getByRole('button', { name: '一键升级' }).click()
  await expect(panel.getByText('启动安装器…应用即将退出')).toBeVisible()
  const [download] = await shellCalls(page, 'download_update')
  expect(download.args.url).toMatch(/^https:\/\/127\.0\.0\.1:\d+\/.+\.exe$/)
  expect(download.args.expectedSha256).toMatch(/^[0-9a-f]{64}$/)
  expect((await shellCalls(page, 'install_update'))[0].args).toStrictEqual({ path: '/tmp/VantoryDesktop_setup_7.exe' })

  // Withdraw: the card turns neutral and the button goes.
  await menu.getByRole('link', { name: '云更新推送' }).click()
  await page.getByRole('button', { name: '撤销推送' }).click()
  await page.getByRole('dialog', { name: '确认撤销' }).getByRole('button', { name: '确定' }).click()
  await expect(page.getByText('上次推送已撤销（v9.9.9）')).toBeVisible()
  await expect(page.getByRole('button', { name: '撤销推送' })).toHaveCount(0)
  const check = await sandbox.request('GET', '/api/desktop/check-update?current_version=5.2.3', {
    token: await sandbox.tokenFor('tenant_a'),
  })
  expect(check.body.has_update).toBe(false)
})

test('an installer over 200 MB is refused before any request', async ({ page, loginAs }) => {
  await loginAs(page, 'superadmin')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '云更新推送' }).click()
  let uploads = 0
  page.on('request', (r) => r.url().endsWith('/cloud-update/upload') && uploads++)
  // A sparse file: 200 MiB and one byte without the memory.
  const { mkdtempSync, openSync, ftruncateSync, closeSync } = await import('node:fs')
  const { join } = await import('node:path')
  const { tmpdir } = await import('node:os')
  const big = join(mkdtempSync(join(tmpdir(), 'views8-')), 'VantoryDesktop_9.9.9.exe')
  const fd = openSync(big, 'w')
  ftruncateSync(fd, 209715201)
  closeSync(fd)
  await page.getByTestId('installer-input').setInputFiles(big)
  await expect(page.locator('.el-message--error', { hasText: '文件超过 200MB 限制' })).toBeVisible()
  expect(uploads).toBe(0)
})
