import { test, expect } from '../fixtures'

test('upload a version with progress, then edit its text and see the digest change', async ({ page, sandbox, loginAs }) => {
  // A long walk through the view: many round trips on a machine that may be busy.
  test.slow()
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '文件下发' }).click()

  // Opening the view picks the first file-distribution instance and lists its versions.
  const table = page.locator('.lua-view .el-table__body-wrapper').first()
  await expect(table.locator('tr')).toHaveCount(3)
  await expect(page.locator('.instance-bar')).toContainText('云端脚本库（')

  // Hold the answer back so that the finished upload is seen at 100 % before the dialog closes.
  await sandbox.fault({ method: 'POST', path: '/api/desktop/lua-scripts/upload', delay_ms: 1500, count: 1 })
  await page.getByRole('button', { name: '上传新版本' }).click()
  const upload = page.getByRole('dialog', { name: '上传新版本' })
  await upload.getByPlaceholder('可选，最多 255 字').fill('  e2e 上传  ')
  const body = '-- e2e script\n' + 'print("padding")\n'.repeat(3000)
  await upload.locator('input[type=file]').setInputFiles({ name: 'e2e.lua', mimeType: 'text/plain', buffer: Buffer.from(body) })
  // Chromium does not expose a body that carries a file, so the parts show in what the server stored:
  // a trimmed description, no version (the server numbers it) and no force flag.
  await upload.getByRole('button', { name: '上传' }).click()
  await expect(upload.locator('.el-progress')).toContainText('100%')
  await expect(page.locator('.el-message--success', { hasText: '上传成功' })).toBeVisible()
  await expect(upload).toBeHidden()

  // The server numbered it after the highest version.
  await expect(table.locator('tr')).toHaveCount(4)
  const row = table.locator('tr', { hasText: 'e2e.lua' })
  await expect(row.locator('.version-badge')).toHaveText('v4')
  await expect(row.locator('td').nth(1)).toHaveText('e2e 上传')
  await expect(row.locator('td').nth(4)).toHaveText('—')
  const digestBefore = await row.locator('.mono.faint').textContent()

  await row.getByRole('button', { name: '编辑' }).click()
  const editor = page.getByRole('dialog', { name: '编辑 e2e.lua' })
  const area = editor.getByRole('textbox', { name: '文件内容' })
  await expect(area).toHaveValue(body)
  const stats = editor.locator('.editor-stats')
  // 14 + 3000 × 17 characters, all ASCII: 51014 bytes.
  await expect(stats).toHaveText('e2e.lua · 3002 行 · 51014 字符 · 49.8 KB')
  await expect(editor.getByRole('button', { name: '保存' })).toBeDisabled()

  await area.fill('-- edited\nprint("中文")\n')
  await expect(editor.getByText('未保存')).toBeVisible()
  await expect(stats).toHaveText('e2e.lua · 3 行 · 22 字符 · 26 B')
  const saved = page.waitForRequest((r) => r.url().includes('/save-content'))
  await area.press('Control+s')
  expect((await saved).postDataJSON()).toEqual({ content: '-- edited\nprint("中文")\n' })
  await expect(editor.getByText('已保存')).toBeVisible()
  await expect(editor.getByText('未保存')).toBeHidden()
  await expect(row.locator('.mono.faint')).not.toHaveText(digestBefore!)

  // Closing drops nothing on the server side and reopening reads the saved text back.
  await editor.getByRole('button', { name: '关闭', exact: true }).click()
  await row.getByRole('button', { name: '编辑' }).click()
  await expect(area).toHaveValue('-- edited\nprint("中文")\n')
})

test('replace keeps the version and always sends description and force flag; delete asks first', async ({ page, loginAs }) => {
  // A long walk through the view: many round trips on a machine that may be busy.
  test.slow()
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '文件下发' }).click()
  const table = page.locator('.lua-view .el-table__body-wrapper').first()
  const row = table.locator('tr').first()
  await expect(row).toBeVisible()
  const version = (await row.locator('.version-badge').textContent())!

  await row.getByRole('button', { name: '覆盖' }).click()
  const dialog = page.getByRole('dialog', { name: `覆盖 ${version}` })
  await dialog.getByPlaceholder('可选').fill('')
  const sent = page.waitForRequest((r) => /\/lua-scripts\/[^/]+\/replace$/.test(r.url()))
  await dialog.getByRole('button', { name: '保存' }).click()
  const multipart = (await sent).postDataBuffer()!.toString('latin1')
  expect([...multipart.matchAll(/name="([^"]+)"/g)].map((m) => m[1])).toEqual(['description', 'is_force_update'])
  await expect(page.locator('.el-message--success', { hasText: '已保存' })).toBeVisible()

  const count = await table.locator('tr').count()
  await row.getByRole('button', { name: '删除' }).click()
  // The same question twice: the box asked first must have gone before the second is answered.
  const box = page.locator('.el-message-box', { hasText: `确定删除版本 ${version}？此操作不可恢复。` }).filter({ visible: true })
  await expect(box).toBeVisible()
  await box.getByRole('button', { name: '取消' }).click()
  await expect(box).toBeHidden()
  await expect(table.locator('tr')).toHaveCount(count)
  await row.getByRole('button', { name: '删除' }).click()
  await expect(box).toBeVisible()
  await box.getByRole('button', { name: '确定' }).click()
  await expect(page.locator('.el-message--success', { hasText: '已删除' })).toBeVisible()
  await expect(table.locator('tr')).toHaveCount(count - 1)
})
