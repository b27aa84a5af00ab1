// The window opens at 1200 × 800: the views must fit it whole, without a column pushed out of sight
// or the one text an operator reads and copies cut short.
import { expect, test } from '../fixtures'

test.beforeEach(async ({ page }) => {
  await page.setViewportSize({ width: 1200, height: 800 })
})

test('the whole card key shows, prefix included', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await page.getByText('卡密管理', { exact: true }).first().click()
  // Keys with a four-character prefix are the longest the seed makes ("TRY-MKJP-S8A2-…").
  await page.getByPlaceholder('试试输入卡密、HWID 片段、IP、备注...').fill('TRY-')
  await page.getByRole('button', { name: '查询' }).click()
  const keys = page.locator('.el-table__body .key-cell .mono')
  await expect(keys.first()).toHaveText(/^TRY-(\w{4}-){3}\w{4}$/)
  await expect(page.locator('.el-table__body .el-table__row')).toHaveCount(20)
  const cut = await keys.evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent))
  expect(cut).toEqual([])
  // Nothing scrolls sideways: every column is in the window.
  const body = page.locator('.card-table__scroll')
  expect(await body.evaluate((e) => e.scrollWidth - e.clientWidth)).toBeLessThanOrEqual(0)
})

test('every column of 实例管理 is inside the window', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await page.getByText('实例管理', { exact: true }).first().click()
  await expect(page.locator('.el-table__body .el-table__row').first()).toBeVisible()
  const heads = page.locator('.el-table__header-wrapper th')
  await expect(heads).toHaveText(['ID', '名称', '实例ID', '版本', '访问次数', '实例类型', '签名密钥', '加密', '维护', '操作'])
  const outside = await heads.evaluateAll((ths) =>
    ths.filter((th) => th.getBoundingClientRect().right > window.innerWidth).map((th) => th.textContent),
  )
  expect(outside).toEqual([])
})
