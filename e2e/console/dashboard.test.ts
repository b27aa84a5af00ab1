import type { Request } from '@playwright/test'
import { expect, test, toast } from '../fixtures'

// Slow on the shared two-core machine while other suites run.
test.describe.configure({ timeout: 120000 })

const path = (r: Request) => new URL(r.url()).pathname

test('the superadmin sees the platform dashboard and never sends the tenant requests', async ({ page, loginAs }) => {
  const sent: Request[] = []
  page.on('request', (r) => sent.push(r))
  await loginAs(page, 'superadmin')
  await expect(page.getByText('全平台总览（超级管理员视角）')).toBeVisible()
  await expect(page.locator('.stat-card').first()).not.toContainText('--')
  await expect(page.getByText('实例访问分布')).toBeVisible()
  await expect(page.locator('.line-chart canvas')).toHaveCount(1)
  await expect(page.locator('.events__row').first()).toBeVisible()

  await page.getByRole('button', { name: '刷新数据' }).click()
  await expect.poll(() => sent.filter((r) => path(r) === '/api/desktop/superadmin/dashboard').length).toBe(2)
  expect(sent.filter((r) => path(r) === '/api/desktop/dashboard/chart')).toHaveLength(0)
  // The only tenant-statistics path a superadmin sends is the session check.
  for (const r of sent.filter((r) => path(r) === '/api/desktop/dashboard')) {
    expect(await r.headerValue('x-session-check')).toBe('1')
  }
})

test('a tenant sees its counters and trend, and a failed refresh keeps them', async ({ page, loginAs, sandbox }) => {
  const sent: Request[] = []
  page.on('request', (r) => sent.push(r))
  await loginAs(page, 'tenant_a')
  await expect(page.getByText('租户视角，按 owner_id 隔离的业务概览')).toBeVisible()
  const total = page.locator('.stat-card', { hasText: '总卡密数' }).locator('.stat-card__value')
  await expect(total).toHaveText(/^\d{1,3}(,\d{3})*$/)
  await expect(page.locator('.stat-card', { hasText: '已激活' })).toContainText(/激活率 \d+(\.\d)?%/)
  const chart = sent.find((r) => path(r) === '/api/desktop/dashboard/chart')
  expect(chart && new URL(chart.url()).search).toBe('?days=7')
  expect(sent.filter((r) => path(r) === '/api/desktop/superadmin/dashboard')).toHaveLength(0)

  const shown = await total.textContent()
  await sandbox.fault({ method: 'GET', path: '/api/desktop/dashboard/chart', status: 500, detail: '图表故障', count: 1 })
  await page.getByRole('button', { name: '刷新' }).click()
  await expect(toast(page, 'error', '获取统计数据失败')).toBeVisible()
  await expect(total).toHaveText(shown ?? '')
})
