// The superadmin's operations views against the sandbox: tenants, device bans, maintenance.
import { test, expect } from '../fixtures'

const success = (page: import('@playwright/test').Page, text: string) =>
  expect(page.locator('.el-message--success', { hasText: text })).toBeVisible()

test('switch a tenant off and on; while off it cannot sign in', async ({ page, loginAs, sandbox }) => {
  await loginAs(page, 'superadmin')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '租户管理' }).click()
  const row = page.locator('.el-table__body-wrapper tr', { hasText: 'tenant_b' })
  await expect(row).toContainText('正常')

  // Switching off asks; cancelling sends nothing.
  await row.getByRole('button', { name: '停用' }).click()
  const box = page.getByRole('dialog', { name: '确认操作' })
  await expect(box).toContainText('确定停用租户「tenant_b」？停用后他将无法登录。')
  await box.getByRole('button', { name: '取消' }).click()
  await expect(row).toContainText('正常')

  const sent = page.waitForRequest((r) => r.method() === 'PATCH' && /\/api\/desktop\/users\/[^/]+$/.test(r.url()))
  await row.getByRole('button', { name: '停用' }).click()
  await box.getByRole('button', { name: '确定' }).click()
  expect((await sent).postDataJSON()).toStrictEqual({ is_active: false })
  await success(page, '已停用')
  await expect(row).toContainText('已停用')
  const refused = await sandbox.request('POST', '/api/packer_login', { body: { username: 'tenant_b', password: 'vantory123' } })
  expect(refused.status === 200 ? refused.body.code : -1).not.toBe(0)

  // Switching on asks nothing.
  await row.getByRole('button', { name: '启用' }).click()
  await success(page, '已启用')
  await expect(row).toContainText('正常')
  expect(await sandbox.tokenFor('tenant_b')).toBeTruthy()
})

test('add and remove a device ban', async ({ page, loginAs }) => {
  await loginAs(page, 'superadmin')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '设备黑名单' }).click()
  const fp = 'e2e0123456789abcdef0123456789abcdef0123'
  await page.getByRole('button', { name: '添加' }).click()
  const dialog = page.getByRole('dialog', { name: '添加设备黑名单' })
  await expect(dialog.getByPlaceholder('设备指纹哈希')).toBeFocused()
  await dialog.getByPlaceholder('设备指纹哈希').fill(fp)
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/desktop/device-blacklist'))
  await dialog.getByPlaceholder('设备指纹哈希').press('Enter')
  expect((await sent).postDataJSON()).toStrictEqual({ device_fp: fp })
  await success(page, '添加成功')
  const row = page.locator('.el-table__body-wrapper tr', { hasText: fp })
  await expect(row).toContainText('生效')

  await row.getByRole('button', { name: '移除' }).click()
  const box = page.getByRole('dialog', { name: '确认' })
  await expect(box).toContainText(`移除设备「${fp.slice(0, 16)}...」？`)
  await box.getByRole('button', { name: '确定' }).click()
  await success(page, '已移除')
  await expect(row).toHaveCount(0)
})

test('maintenance switched on for one instance shows in the badge, and a refusal flips back', async ({ page, loginAs }) => {
  await loginAs(page, 'superadmin')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '系统设置' }).click()
  const panel = page.getByTestId('maintenance-panel')
  const badge = page.getByTestId('maintenance-badge')
  const card = panel.locator('.instance', { hasText: '星辰加速器' })
  await expect(card).toBeVisible()
  const before = Number((await badge.textContent())?.match(/\d+/)?.[0] ?? 0)

  // The switch's checkbox is hidden; the visible track takes the click.
  const sw = card.getByRole('switch')
  const track = card.locator('.el-switch')
  await card.getByRole('textbox').fill('  升级维护 ')
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/desktop/maintenance'))
  await track.click()
  const body = (await sent).postDataJSON()
  expect(body).toMatchObject({ enabled: true, message: '  升级维护 ' })
  await success(page, '星辰加速器：已开启维护')
  await expect(badge).toHaveText(`${before + 1} 个实例维护中`)
  await expect(card).toHaveClass(/instance--on/)

  // Refused once by the network layer: the sandbox's fault hook leaves an unread request body on
  // the kept-alive connection, which spoils the next request on it.
  await page.route(
    '**/api/desktop/maintenance',
    (route) =>
      route.request().method() === 'POST'
        ? route.fulfill({ status: 409, json: { detail: '实例正忙' }, headers: { 'Access-Control-Allow-Origin': '*' } })
        : route.fallback(),
    { times: 1 },
  )
  await track.click()
  await expect(page.locator('.el-message--error', { hasText: '实例正忙' })).toBeVisible()
  await expect(sw).toBeChecked()
  await expect(badge).toHaveText(`${before + 1} 个实例维护中`)

  // Reopened, the view shows what the server keeps.
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '系统监控' }).click()
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '系统设置' }).click()
  await expect(page.getByTestId('maintenance-panel').locator('.instance', { hasText: '星辰加速器' }).getByRole('switch')).toBeChecked()
})

test('the monitor fills from the server and keeps polling its live figures', async ({ page, loginAs }) => {
  await loginAs(page, 'superadmin')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '系统监控' }).click()
  await expect(page.getByText(/采集时间 /)).toBeVisible()
  await expect(page.locator('.overview__value').first()).not.toHaveText('--')
  const ticks: number[] = []
  page.on('request', (r) => r.url().endsWith('/api/desktop/monitor') && ticks.push(1))
  await expect.poll(() => ticks.length, { timeout: 10000 }).toBeGreaterThanOrEqual(2)
})
