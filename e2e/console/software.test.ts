import { expect, test, toast } from '../fixtures'

// Slow on the shared two-core machine while other suites run.
test.describe.configure({ timeout: 120000 })

test('a tenant creates an instance, reads its credentials, and switches maintenance in place', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await page.getByText('实例管理', { exact: true }).first().click()
  await expect(page.getByText('按 owner_id 隔离的实例（软件）资源')).toBeVisible()

  await page.getByRole('button', { name: '新建实例' }).click()
  const dialog = page.getByRole('dialog', { name: '新建实例' })
  await expect(dialog.getByPlaceholder('软件名称')).toBeFocused()
  await dialog.getByPlaceholder('软件名称').fill('E2E 实例')
  await dialog.locator('.el-switch').click()
  await dialog.getByRole('button', { name: '随机生成' }).click()
  await expect(dialog.getByPlaceholder('64 位十六进制字符串 (AES-256)')).toHaveValue(/^[0-9a-f]{64}$/)
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/desktop/software'))
  await dialog.getByPlaceholder('软件名称').press('Enter')
  const body = (await sent).postDataJSON()
  expect(body).toMatchObject({ name: 'E2E 实例', version: '1.0.0', strategy: 'general', encrypt_enabled: true })
  expect(body.encrypt_key).toMatch(/^[0-9a-f]{64}$/)

  const creds = page.getByRole('dialog', { name: '实例创建成功' })
  await expect(creds).toContainText('请妥善保存签名密钥，用于 C++ Stub 加壳对接。')
  await creds.getByRole('button', { name: '我已保存' }).click()

  const row = page.locator('.el-table__row', { hasText: 'E2E 实例' })
  await expect(row).toContainText('••••••••')
  await row.getByRole('button', { name: '正常' }).click()
  const maint = page.getByRole('dialog', { name: '开启维护模式' })
  await maint.locator('textarea').fill('  今晚维护  ')
  const toggled = page.waitForRequest((r) => r.url().endsWith('/api/desktop/maintenance'))
  await maint.getByRole('button', { name: '确认开启' }).click()
  expect((await toggled).postDataJSON()).toEqual({ software_id: expect.any(Number), enabled: true, message: '今晚维护' })
  await expect(toast(page, 'success', 'E2E 实例：已开启维护')).toBeVisible()
  await expect(row.getByRole('button', { name: '🔧 维护中' })).toBeVisible()
})
