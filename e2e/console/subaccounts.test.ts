import { test, expect, toast } from '../fixtures'

const menu = (page: import('@playwright/test').Page, label: string) =>
  page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: label }).click()

test('create a sub-account with the code the sandbox mailed, then change its permissions', async ({ page, sandbox, loginAs }) => {
  // A long walk through the view: many round trips on a machine that may be busy.
  test.slow()
  await loginAs(page, 'tenant_a')
  await menu(page, '子账号')
  const rows = page.locator('.subaccounts-view .el-table__body tr')
  await expect(rows.filter({ hasText: 'staff_a' })).toContainText('card_create, card_edit, card_ban')

  await page.getByRole('button', { name: '创建子账号' }).click()
  const dialog = page.getByRole('dialog', { name: '创建子账号' })
  await expect(dialog.getByPlaceholder('3-50 个字符')).toBeFocused()
  await dialog.getByPlaceholder('3-50 个字符').fill('  staff_e2e ')
  await dialog.getByPlaceholder('子账号邮箱（必填）').fill(' staff_e2e@example.com ')
  const codeButton = dialog.getByRole('button', { name: '发送验证码' })
  await codeButton.click()
  await expect(toast(page, 'success', '验证码已发送，请查收邮箱')).toBeVisible()
  // The sandbox asks for 60 seconds; the button counts them down.
  const remaining = async () => Number((await dialog.locator('.code-button').textContent())!.match(/^(\d+)s 后重试$/)?.[1])
  await expect(dialog.locator('.code-button')).toHaveText(/^\d+s 后重试$/)
  await expect(dialog.locator('.code-button')).toBeDisabled()
  const first = await remaining()
  expect(first).toBeLessThanOrEqual(60)
  await expect.poll(remaining).toBeLessThan(first)

  const code = await sandbox.mailCode('staff_e2e@example.com')
  expect(code).toMatch(/^\d{6}$/)
  await dialog.getByPlaceholder('邮箱收到的 6 位验证码').fill(code!)
  await dialog.getByPlaceholder('至少 6 位').fill('  pass1234  ')
  await dialog.getByText('黑名单管理').click()
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/desktop/sub-accounts'))
  await dialog.getByPlaceholder('至少 6 位').press('Enter')
  // Name and e-mail go trimmed; the password exactly as typed, as the login will send it.
  expect((await sent).postDataJSON()).toEqual({
    username: 'staff_e2e',
    email: 'staff_e2e@example.com',
    password: '  pass1234  ',
    code,
    permissions: ['blacklist_manage'],
  })
  await expect(toast(page, 'success', '创建成功')).toBeVisible()
  await expect(dialog).toBeHidden()
  const created = rows.filter({ hasText: 'staff_e2e' })
  await expect(created).toContainText('blacklist_manage')
  await expect(created).toContainText('正常')

  // Reopening clears the form and the cool-down; asking again too soon is throttled by the server.
  await page.getByRole('button', { name: '创建子账号' }).click()
  await expect(dialog.locator('.code-button')).toHaveText('发送验证码')
  await expect(dialog.getByPlaceholder('3-50 个字符')).toHaveValue('')
  // The dialog puts the focus on the user name once it has opened: typing before that lost the
  // text to the user name field in a loaded CI run (the focus moved between fill's focus and its typing).
  await expect(dialog.getByPlaceholder('3-50 个字符')).toBeFocused()
  await dialog.getByPlaceholder('子账号邮箱（必填）').fill('staff_e2e@example.com')
  await dialog.locator('.code-button').click()
  await expect(toast(page, 'error', /^发送过于频繁，请 \d+ 秒后再试$/)).toBeVisible()
  await expect(dialog.locator('.code-button')).toHaveText(/^\d+s 后重试$/)
  await dialog.getByRole('button', { name: '取消' }).click()

  await created.getByRole('button', { name: '编辑权限' }).click()
  const perms = page.getByRole('dialog', { name: '编辑权限' })
  await perms.getByText('删除卡密').click()
  await perms.getByText('黑名单管理').click()
  await perms.getByRole('button', { name: '保存' }).click()
  await expect(toast(page, 'success', '权限已更新')).toBeVisible()
  await expect(created).toContainText('card_delete')
  await expect(created).not.toContainText('blacklist_manage')

  // The row's button says "禁用" before the click: look at the status tag.
  const status = created.locator('.el-tag', { hasText: /^(正常|禁用)$/ })
  await expect(status).toHaveText('正常')
  await created.getByRole('button', { name: '禁用' }).click()
  await expect(toast(page, 'success', '已更新')).toBeVisible()
  await expect(status).toHaveText('禁用')
  await expect(created.getByRole('button', { name: '启用' })).toBeVisible()

  await created.getByRole('button', { name: '删除' }).click()
  const box = page.locator('.el-message-box', { hasText: '确定删除子账号「staff_e2e」？' })
  await expect(box).toBeVisible()
  await box.getByRole('button', { name: '确定' }).click()
  await expect(rows.filter({ hasText: 'staff_e2e' })).toHaveCount(0)
})
