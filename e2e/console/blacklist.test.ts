import { test, expect, toast } from '../fixtures'

test('add and remove blacklist entries', async ({ page, loginAs }) => {
  // A long walk through the view: many round trips on a machine that may be busy.
  test.slow()
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '我的黑名单' }).click()
  const rows = page.locator('.blacklist-view .el-table__body tr')
  await expect(rows.first()).toBeVisible()
  const before = await rows.count()
  // The view's own button: while a dialog fades out, its "添加" would match as well.
  const openAdd = page.locator('header', { hasText: '我的黑名单' }).getByRole('button', { name: '添加' })

  await openAdd.click()
  const dialog = page.getByRole('dialog', { name: '添加黑名单' })
  // The value field has the focus once the dialog is open.
  await expect(dialog.getByPlaceholder('HWID 或 IP 地址')).toBeFocused()
  await dialog.getByText('IP', { exact: true }).click()
  await dialog.getByPlaceholder('HWID 或 IP 地址').fill('198.51.100.23')
  await dialog.getByPlaceholder('可选').fill('e2e 测试')
  await dialog.getByPlaceholder('可选').press('Enter')
  await expect(page.locator('.el-message--success', { hasText: '添加成功' })).toBeVisible()
  await expect(rows).toHaveCount(before + 1)
  await expect(dialog).toBeHidden()
  const added = rows.filter({ hasText: '198.51.100.23' })
  await expect(added).toContainText('IP')
  await expect(added).toContainText('e2e 测试')

  // A hardware code without a reason: the body carries no reason key; the type stays as last chosen.
  await openAdd.click()
  await expect(dialog.getByPlaceholder('HWID 或 IP 地址')).toHaveValue('')
  await dialog.getByText('硬件码', { exact: true }).click()
  await dialog.getByPlaceholder('HWID 或 IP 地址').fill('E2E-HWID-0001')
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/desktop/blacklist'))
  await dialog.getByRole('button', { name: '添加' }).click()
  expect((await sent).postDataJSON()).toStrictEqual({ type: 'hwid', value: 'E2E-HWID-0001' })
  await expect(rows).toHaveCount(before + 2)
  await expect(dialog).toBeHidden()

  // The server refuses a duplicate; the dialog stays open with what was typed.
  await openAdd.click()
  await dialog.getByPlaceholder('HWID 或 IP 地址').fill('E2E-HWID-0001')
  await dialog.getByRole('button', { name: '添加' }).click()
  await expect(toast(page, 'error', '该机器码已在黑名单中')).toBeVisible()
  await expect(dialog).toBeVisible()
  await expect(dialog.getByPlaceholder('HWID 或 IP 地址')).toHaveValue('E2E-HWID-0001')
  await dialog.getByRole('button', { name: '取消' }).click()

  for (const value of ['198.51.100.23', 'E2E-HWID-0001']) {
    await rows.filter({ hasText: value }).getByRole('button', { name: '移除' }).click()
    // Named by its message: the previous row's box may still be fading out.
    const box = page.locator('.el-message-box', { hasText: `移除「${value}」？` })
    await expect(box).toBeVisible()
    await box.getByRole('button', { name: '确定' }).click()
    await expect(box).toBeHidden()
    await expect(rows.filter({ hasText: value })).toHaveCount(0)
  }
  await expect(rows).toHaveCount(before)
})

test('a removal asks with "取消" focused: Enter keeps the entry', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '我的黑名单' }).click()
  const rows = page.locator('.blacklist-view .el-table__body tr')
  await expect(rows.first()).toBeVisible()
  const before = await rows.count()
  const removals: string[] = []
  page.on('request', (r) => r.method() === 'DELETE' && removals.push(r.url()))
  await rows.first().getByRole('button', { name: '移除' }).click()
  const box = page.locator('.el-message-box')
  await expect(box.getByRole('button', { name: '取消' })).toBeFocused()
  await page.keyboard.press('Enter')
  await expect(box).toBeHidden()
  await expect(rows).toHaveCount(before)
  expect(removals).toEqual([])
})
