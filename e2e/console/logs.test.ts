import { test, expect } from '../fixtures'

test('page through the event log with a type filter', async ({ page, loginAs }) => {
  // A long walk through the view: many round trips on a machine that may be busy.
  test.slow()
  await loginAs(page, 'tenant_a')
  const requests: URL[] = []
  page.on('request', (r) => {
    if (r.url().includes('/api/desktop/logs')) requests.push(new URL(r.url()))
  })
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '事件日志' }).click()
  const rows = page.locator('.logs-view .el-table__body tr')
  await expect(rows).toHaveCount(30)
  await expect.poll(() => requests.map((u) => u.search)).toEqual(['?page=1&page_size=30'])

  const pager = page.locator('.logs-view .el-pagination')
  await pager.locator('.el-pager li', { hasText: /^4$/ }).click()
  await expect(pager.locator('.el-pager li.is-active')).toHaveText('4')

  // Errors are about a tenth of the seeded events: too few for a fourth page, so the pager moves back.
  const answer = page.waitForResponse((r) => r.url().includes('event_type=error') && r.url().includes('page=4'))
  await page.locator('.logs-view .el-select').click()
  await page.getByRole('option', { name: 'error', exact: true }).click()
  const { total } = await (await answer).json()
  const last = Math.max(1, Math.ceil(total / 30))
  expect(last).toBeLessThan(4)
  await expect(pager.locator('.el-pager li.is-active')).toHaveText(String(last))
  await expect(pager).toContainText(`共 ${total} 条`)
  await expect
    .poll(() => requests.slice(2).map((u) => u.search))
    .toEqual(['?page=4&page_size=30&event_type=error', `?page=${last}&page_size=30&event_type=error`])
  await expect(rows.locator('.el-tag', { hasText: /^(info|warning)$/ })).toHaveCount(0)
  await expect(rows.first().locator('.el-tag')).toHaveText('error')

  // Clearing the filter asks for the same page of all events, without event_type at all.
  await page.locator('.logs-view .el-select').hover()
  await page.locator('.logs-view .el-select__clear').click()
  await expect.poll(() => requests.at(-1)?.search).toBe(`?page=${last}&page_size=30`)
})

test('a page that fails to load empties the table and offers "重试" there', async ({ page, sandbox, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '事件日志' }).click()
  const rows = page.locator('.logs-view .el-table__body tr')
  await expect(rows).toHaveCount(30)
  const firstPage = await rows.first().innerText()

  await sandbox.fault({ method: 'GET', path: '/api/desktop/logs', status: 503, detail: '服务繁忙', count: 1 })
  await page.locator('.logs-view .el-pager li', { hasText: /^2$/ }).click()
  const empty = page.locator('.logs-view .el-table__empty-block')
  // The rows of page 1 do not stand under page 2: the failure does, in the view's own words.
  await expect(empty.getByRole('alert')).toHaveText('获取日志失败')
  await expect(rows).toHaveCount(0)
  await expect(page.locator('.logs-view .el-pager li.is-active')).toHaveText('2')

  for (const theme of ['light', 'dark'] as const) {
    if ((await page.locator('html').getAttribute('data-theme')) !== theme) {
      await page.getByRole('button', { name: theme === 'dark' ? '切换深色' : '切换浅色' }).click()
      await page.mouse.move(600, 500)
    }
    await expect(page.locator('.el-message')).toHaveCount(0)
    await expect(page.getByRole('tooltip')).toHaveCount(0)
    await page.screenshot({ path: `screenshots/list-failure-${theme}.png` })
  }

  await empty.getByRole('button', { name: '重试' }).click()
  await expect(rows).toHaveCount(30)
  expect(await rows.first().innerText()).not.toBe(firstPage)
  await expect(empty).toBeHidden()
})

test('the logs say who acted: a sub-account by its name, and the global log by the tenant', async ({ page, loginAs, sandbox }) => {
  const staff = await sandbox.tokenFor('staff_a')
  const [software] = (await sandbox.request('GET', '/api/desktop/software', { token: staff })).body
  const made = await sandbox.request('POST', '/api/desktop/cards/batch', {
    token: staff,
    body: { software_id: software.id, count: 50, duration_unit: 'day', duration_value: 30 },
  })
  expect(made.status).toBe(201)

  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '事件日志' }).click()
  const rows = page.locator('.logs-view .el-table__body tr')
  // Newest first: tenant_a's own sign-in, then the sub-account's generation.
  await expect(rows.nth(0)).toContainText('tenant_a 登录成功')
  await expect(rows.nth(1)).toContainText('staff_a（子账号）生成 50 张卡密')

  await loginAs(page, 'superadmin')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '全局日志' }).click()
  const table = page.locator('.ops-page .el-table')
  await expect(table.locator('thead th').last()).toHaveText('租户')
  // The superadmin's own sign-in came after the generation: the row is found by its text.
  const row = table.locator('.el-table__body tr', { hasText: 'staff_a（子账号）生成 50 张卡密' })
  await expect(row.locator('td').last()).toHaveText('tenant_a')
  await expect(table.locator('.el-table__body tr', { hasText: '超级管理员 superadmin 登录成功' }).locator('td').last()).toHaveText(
    'superadmin',
  )
})
