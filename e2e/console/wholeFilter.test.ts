// Batch actions on every card of a filter, against the sandbox: 1 510 cards of one status banned
// (one chunk refused by the server, then resent), unbanned, and deleted with the count typed; each
// step checked against the server's own list.
import type { Page } from '@playwright/test'
import { expect, test, type Sandbox } from '../fixtures'

test.describe.configure({ timeout: 240000 })

const CARDS = 1510

async function makeCards(sandbox: Sandbox, token: string, prefix: string): Promise<void> {
  for (let made = 0; made < CARDS; ) {
    const count = Math.min(500, CARDS - made)
    const r = await sandbox.request('POST', '/api/desktop/cards/batch', {
      token,
      body: { software_id: 1, count, duration_unit: 'day', duration_value: 30, prefix },
    })
    expect(r.status, JSON.stringify(r.body)).toBe(201)
    made += count
  }
}

async function countOnServer(sandbox: Sandbox, token: string, prefix: string, status?: string): Promise<number> {
  const q = new URLSearchParams({ keyword: prefix, page: '1', page_size: '1', ...(status ? { status } : {}) })
  const r = await sandbox.request('GET', `/api/desktop/cards?${q}`, { token })
  return r.body.total as number
}

/** Ticks the whole page, then chooses every card of the filter. */
async function chooseWhole(page: Page): Promise<void> {
  await page.locator('.card-table thead .el-checkbox').first().click()
  await expect(page.getByText('已选择本页 20 张')).toBeVisible()
  await page.getByRole('button', { name: '选择全部 1 510 张筛选结果' }).click()
  await expect(page.getByText('已选择全部 1 510 张筛选结果')).toBeVisible()
}

async function setStatus(page: Page, label: string): Promise<void> {
  const done = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/desktop/cards' && r.request().method() === 'GET')
  await page.locator('.status-bar').getByText(label, { exact: true }).click()
  await done
}

test('a leaked batch of 1 510 cards: banned, unbanned and deleted as one filter', async ({ page, sandbox, loginAs }) => {
  const token = await sandbox.tokenFor('tenant_a')
  const prefix = `LEAK${Date.now().toString(36).toUpperCase()}-`
  await makeCards(sandbox, token, prefix)

  await loginAs(page, 'tenant_a')
  await page.getByText('卡密管理', { exact: true }).first().click()
  await page.getByPlaceholder('试试输入卡密、HWID 片段、IP、备注...').fill(prefix)
  await page.getByRole('button', { name: '查询' }).click()
  await setStatus(page, '未使用')
  await expect(page.getByText('共 1510 条').first()).toBeVisible()

  // Ban: one chunk is refused by the server; the rest go, and the retry sends only that one.
  await chooseWhole(page)
  await sandbox.fault({ method: 'POST', path: '/api/desktop/cards/status', status: 503, detail: '服务繁忙' })
  await page.locator('.batch-bar').getByRole('button', { name: '封禁', exact: true }).click()
  const dialog = page.getByRole('dialog', { name: '封禁：全部筛选结果' })
  await expect(dialog).toContainText('将封禁 1 510 张卡密')
  await expect(dialog).toContainText(`筛选条件：软件 全部 · 状态 未使用 · 关键词 「${prefix}」`)
  expect(await countOnServer(sandbox, token, prefix, 'banned')).toBe(0)
  await expect(dialog.getByRole('button', { name: '取消' })).toBeFocused()
  await dialog.getByRole('button', { name: '确定' }).click()
  await expect(dialog).toContainText('已封禁 1 110 张')
  await expect(dialog).toContainText('1 批共 400 张失败：服务繁忙')
  expect(await countOnServer(sandbox, token, prefix, 'banned')).toBe(1110)
  await dialog.getByRole('button', { name: '重试失败部分' }).click()
  await expect(dialog).toContainText('已封禁 1 510 张')
  await expect(dialog).not.toContainText('失败')
  await dialog.getByRole('button', { name: '关闭', exact: true }).click()
  expect(await countOnServer(sandbox, token, prefix, 'banned')).toBe(CARDS)

  // Unban, from the banned filter.
  await setStatus(page, '已封禁')
  await chooseWhole(page)
  await page.locator('.batch-bar').getByRole('button', { name: '解封', exact: true }).click()
  const unban = page.getByRole('dialog', { name: '解封：全部筛选结果' })
  await expect(unban).toContainText('将解封 1 510 张卡密')
  await unban.getByRole('button', { name: '确定' }).click()
  await expect(unban).toContainText('已解封 1 510 张')
  await unban.getByRole('button', { name: '关闭', exact: true }).click()
  expect(await countOnServer(sandbox, token, prefix, 'unused')).toBe(CARDS)

  // Delete: the button waits for the count.
  await setStatus(page, '未使用')
  await chooseWhole(page)
  await page.locator('.batch-bar').getByRole('button', { name: '删除', exact: true }).click()
  const remove = page.getByRole('dialog', { name: '删除：全部筛选结果' })
  await expect(remove).toContainText('将删除 1 510 张卡密，此操作不可恢复！')
  const confirm = remove.getByRole('button', { name: '确定' })
  await expect(confirm).toBeDisabled()
  await remove.getByLabel('请输入 1 510 以确认：').fill('1 51')
  await expect(confirm).toBeDisabled()
  await remove.getByLabel('请输入 1 510 以确认：').fill('1510')
  await confirm.click()
  await expect(remove).toContainText('已删除 1 510 张')
  expect(await countOnServer(sandbox, token, prefix)).toBe(0)
  await remove.getByRole('button', { name: '关闭', exact: true }).click()
  await expect(page.getByText('暂无卡密数据')).toBeVisible()
})

test('ticking a row moves no row of the table', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await page.getByText('卡密管理', { exact: true }).first().click()
  const rows = page.locator('.el-table__body .el-table__row')
  await expect(rows.first()).toBeVisible()
  // The rows' first layout is not their last (a row is a pixel shorter until its cells have all
  // rendered), so the place is read once it holds over two frames, before any tick.
  const placeOf = () => rows.nth(2).evaluate((row) => new Promise<string>((done) =>
    requestAnimationFrame(() => requestAnimationFrame(() => done(JSON.stringify(row.getBoundingClientRect()))))))
  let before = ''
  await expect.poll(async () => { const last = before; before = await placeOf(); return before === last }).toBe(true)
  await rows.nth(0).locator('.el-checkbox').click()
  await expect(page.locator('.batch-bar')).toBeVisible()
  expect(await placeOf()).toBe(before)
  // So three ticks in a row select the three rows under the pointer.
  await rows.nth(1).locator('.el-checkbox').click()
  await rows.nth(2).locator('.el-checkbox').click()
  await expect(page.locator('.batch-bar__count')).toHaveText('已选 3 张')
})
