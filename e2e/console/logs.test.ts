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
