import type { Page, Request } from '@playwright/test'
import { expect, test, toast } from '../fixtures'

// Each test works on its own freshly generated batch, found again by its unique prefix,
// so the seeded cards and the other tests never get in the way.
let serial = 0

// Every test here generates cards through the dialog first; on the shared two-core machine
// that alone can take most of the default minute.
test.describe.configure({ timeout: 180000 })
const uniquePrefix = () => `E${Date.now().toString(36).toUpperCase()}${serial++}-`

async function openCards(page: Page): Promise<void> {
  await page.getByRole('link', { name: '卡密管理' }).or(page.getByText('卡密管理', { exact: true }).first()).first().click()
  await expect(page.getByText('所有卡密按 owner_id 隔离，仅显示当前租户名下的实例数据')).toBeVisible()
  await expect(page.locator('.el-table__body .el-table__row').first()).toBeVisible()
}

const cardRequest = (r: Request) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/desktop/cards'
const query = (r: Request) => Object.fromEntries(new URL(r.url()).searchParams)

async function search(page: Page, keyword: string): Promise<void> {
  const done = page.waitForResponse((r) => cardRequest(r.request()) && query(r.request()).keyword === keyword)
  await page.getByPlaceholder('试试输入卡密、HWID 片段、IP、备注...').fill(keyword)
  await page.getByRole('button', { name: '查询' }).click()
  await done
}

async function generate(page: Page, opts: { prefix: string; count: number; unit?: '小时' | '天' | '永久' }): Promise<string[]> {
  await page.getByRole('button', { name: '批量生成' }).click()
  const dialog = page.getByRole('dialog', { name: '批量生成卡密' })
  await expect(dialog).toBeVisible()
  await dialog.locator('.el-form-item', { hasText: '所属软件' }).locator('.el-select').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: '星辰加速器' }).click()
  const count = dialog.locator('.el-form-item', { hasText: '生成数量' }).locator('input')
  await count.fill(String(opts.count))
  await count.press('Tab')
  if (opts.unit) {
    await dialog.locator('.el-form-item', { hasText: '时长类型' }).locator('.el-select').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: opts.unit }).click()
  }
  await dialog.getByPlaceholder('可选，如 VIP-').fill(opts.prefix)
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/desktop/cards/batch'))
  await dialog.getByRole('button', { name: '生成' }).click()
  const body = (await sent).postDataJSON()
  const result = page.getByRole('dialog', { name: '生成完成' })
  await expect(result).toContainText(`成功生成 ${opts.count} 张卡密`)
  const keys = (await result.locator('textarea').inputValue()).split('\n')
  await result.getByRole('button', { name: '关闭', exact: true }).click()
  expect(body.prefix).toBe(opts.prefix)
  return keys
}

async function confirmBox(page: Page, message: string): Promise<void> {
  // Named by its message: the box of the previous confirmation may still be fading out.
  const box = page.locator('.el-message-box', { hasText: message })
  await expect(box).toBeVisible()
  await box.getByRole('button', { name: '确定' }).click()
}

const rows = (page: Page) => page.locator('.el-table__body .el-table__row')

test.describe('cards', () => {
  test('a tenant generates permanent cards and finds them listed', async ({ page, loginAs }) => {
    await loginAs(page, 'tenant_a')
    await openCards(page)
    const prefix = uniquePrefix()
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/desktop/cards/batch'))
    const keys = await generate(page, { prefix, count: 3, unit: '永久' })
    const body = (await sent).postDataJSON()
    expect(body).toEqual({ software_id: 1, count: 3, duration_unit: 'permanent', prefix })
    expect(keys).toHaveLength(3)
    for (const k of keys) expect(k.startsWith(prefix)).toBe(true)

    await search(page, prefix)
    await expect(rows(page)).toHaveCount(3)
    for (const k of keys) await expect(rows(page).filter({ hasText: k })).toContainText('永久')
    await expect(page.getByText('共 3 条').first()).toBeVisible()
  })

  test('filters and the status bar change the request and the rows', async ({ page, loginAs }) => {
    await loginAs(page, 'tenant_a')
    const first = page.waitForRequest(cardRequest)
    await openCards(page)
    expect(query(await first)).toEqual({ page: '1', page_size: '20' })

    // The rows of the unfiltered list stay until the answer has come: read the tags until they
    // are the filtered ones, rather than reading the old rows once they are visible.
    const tagsShown = async () => new Set((await rows(page).locator('.el-tag').allTextContents()).map((t) => t.trim()))
    const banned = page.waitForRequest((r) => cardRequest(r) && query(r).status === 'banned')
    await page.locator('.status-bar').getByText('已封禁', { exact: true }).click()
    expect(query(await banned)).toEqual({ status: 'banned', page: '1', page_size: '20' })
    await expect.poll(tagsShown).toEqual(new Set(['已封禁']))

    const all = page.waitForRequest((r) => cardRequest(r) && !('status' in query(r)))
    await page.locator('.status-bar').getByText('全部', { exact: true }).click()
    expect(query(await all)).toEqual({ page: '1', page_size: '20' })

    // Software filter: the request carries its id and only its cards come back.
    const bySoftware = page.waitForRequest((r) => cardRequest(r) && query(r).software_id === '2')
    await page.locator('.filters .el-select').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: '幻影助手' }).click()
    expect(query(await bySoftware)).toEqual({ software_id: '2', page: '1', page_size: '20' })
    // Likewise: the unfiltered rows hold both instances until the answer replaces them.
    const softwareShown = async () =>
      new Set((await rows(page).allTextContents()).map((t) => ['幻影助手', '星辰加速器'].find((name) => t.includes(name)) ?? t))
    await expect.poll(softwareShown).toEqual(new Set(['幻影助手']))
  })

  test('banning in a status-filtered list keeps the row until the next reload', async ({ page, loginAs }) => {
    await loginAs(page, 'tenant_a')
    await openCards(page)
    const prefix = uniquePrefix()
    const keys = await generate(page, { prefix, count: 2 })
    await search(page, prefix)
    await page.locator('.status-bar').getByText('未使用', { exact: true }).click()
    await expect(rows(page)).toHaveCount(2)

    const row = rows(page).filter({ hasText: keys[0] })
    await row.getByRole('button', { name: '停用' }).click()
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/desktop/cards/status'))
    await confirmBox(page, `确定封禁「${keys[0]}」？`)
    expect((await sent).postDataJSON()).toEqual({ card_ids: [expect.any(Number)], status: 'banned' })
    await expect(toast(page, 'success', '已封禁')).toBeVisible()
    await expect(row.locator('.el-tag')).toHaveText('已封禁')
    await expect(row.getByRole('button', { name: '启用' })).toBeVisible()
    await expect(rows(page)).toHaveCount(2)

    await page.getByRole('button', { name: '查询' }).click()
    await expect(rows(page)).toHaveCount(1)
    await expect(rows(page).filter({ hasText: keys[0] })).toHaveCount(0)
  })

  test('deleting the only card of the last page shows the page before', async ({ page, loginAs }) => {
    await loginAs(page, 'tenant_a')
    await openCards(page)
    const prefix = uniquePrefix()
    await generate(page, { prefix, count: 21 })
    await search(page, prefix)
    await expect(page.locator('.pager')).toContainText('共 21 条')
    await page.locator('.pager .el-pager li', { hasText: '2' }).click()
    await expect(rows(page)).toHaveCount(1)

    await rows(page).first().getByRole('button', { name: '更多' }).click()
    await page.locator('.el-dropdown-menu__item:visible', { hasText: '删除卡密' }).click()
    const pages: string[] = []
    page.on('request', (r) => cardRequest(r) && pages.push(query(r).page))
    const deleted = page.waitForRequest((r) => r.method() === 'DELETE')
    await confirmBox(page, '此操作不可恢复！')
    expect(new URL((await deleted).url()).search).toMatch(/^\?card_ids=\d+$/)
    await expect(toast(page, 'success', '已删除')).toBeVisible()
    await expect(rows(page)).toHaveCount(20)
    await expect(page.locator('.pager .el-pager li.is-active')).toHaveText('1')
    await expect(page.locator('.pager')).toContainText('共 20 条')
    expect(pages).toEqual(['2', '1'])
  })

  test('batch ban reloads and clears the selection', async ({ page, loginAs }) => {
    await loginAs(page, 'tenant_a')
    await openCards(page)
    const prefix = uniquePrefix()
    await generate(page, { prefix, count: 3 })
    await search(page, prefix)
    await page.locator('.card-table thead .el-checkbox').click()
    await expect(page.locator('.batch-bar')).toContainText('已选 3 张')

    const reloads: Request[] = []
    page.on('request', (r) => cardRequest(r) && reloads.push(r))
    await page.locator('.batch-bar').getByRole('button', { name: '封禁', exact: true }).click()
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/desktop/cards/status'))
    await confirmBox(page, '确定封禁选中的 3 张卡密？')
    const body = (await sent).postDataJSON()
    expect(body.status).toBe('banned')
    expect(body.card_ids).toHaveLength(3)
    await expect(toast(page, 'success', '已封禁 3 张')).toBeVisible()
    await expect.poll(() => reloads.length).toBe(1)
    await expect(page.locator('.batch-bar')).toHaveCount(0)
    await expect(rows(page).locator('.el-tag', { hasText: '已封禁' })).toHaveCount(3)
    await expect(page.locator('.card-table tbody .el-checkbox.is-checked')).toHaveCount(0)
  })

  test('a failed reload of the same query keeps the rows and shows its toast', async ({ page, loginAs, sandbox }) => {
    await loginAs(page, 'tenant_a')
    await openCards(page)
    const before = await rows(page).first().textContent()
    await sandbox.fault({ method: 'GET', path: '/api/desktop/cards', status: 500, raw_body: '<html>bad gateway</html>', count: 1 })
    // "查询" with the filters unchanged asks for the rows on screen again.
    await page.getByRole('button', { name: '查询' }).click()
    await expect(toast(page, 'error', '获取卡密列表失败')).toBeVisible()
    await expect(rows(page).first()).toHaveText(before ?? '')
  })
})

test('a sub-account without permissions sees only the copy action', async ({ page, loginAs }) => {
  await loginAs(page, 'staff_none')
  await openCards(page)
  await expect(page.getByRole('button', { name: '批量生成' })).toHaveCount(0)
  const first = rows(page).first()
  await expect(first.getByRole('button', { name: '编辑' })).toHaveCount(0)
  await expect(first.getByRole('button', { name: '停用' })).toHaveCount(0)
  await expect(first.getByRole('button', { name: '启用' })).toHaveCount(0)
  await first.getByRole('button', { name: '更多' }).click()
  await expect(page.locator('.el-dropdown-menu:visible .el-dropdown-menu__item')).toHaveText(['复制卡密'])

  // Selecting shows the bar with no action buttons, only the count and "取消选择".
  await page.keyboard.press('Escape')
  await first.locator('.el-checkbox').click()
  const bar = page.locator('.batch-bar')
  await expect(bar).toContainText('已选 1 张')
  await expect(bar.getByRole('button')).toHaveText([''])
  await bar.getByRole('button', { name: '取消选择' }).click()
  await expect(bar).toHaveCount(0)
})

test('the key tooltip shows the key of the row hovered', async ({ page, loginAs }) => {
  await loginAs(page, 'staff_none')
  await openCards(page)
  // One tooltip serves every row: it must follow the pointer from one key to the next.
  for (const i of [0, 1]) {
    const key = rows(page).nth(i).locator('.key-cell .mono')
    await key.hover()
    await expect(page.getByRole('tooltip', { name: (await key.textContent())!.trim(), exact: true })).toBeVisible()
  }
})

test('a cut cell shows its whole text in a tooltip at once; a whole one shows none', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await openCards(page)
  // The seed's software names are wider than their column; a first IP (or its "-") fits its column.
  const software = rows(page).first().locator('td').nth(2)
  const name = (await software.textContent())!.trim()
  expect(await software.locator('.cell').evaluate((e) => e.scrollWidth > e.clientWidth)).toBe(true)
  await software.hover()
  await expect(page.getByRole('tooltip', { name, exact: true })).toBeVisible()
  const ip = rows(page).first().locator('td').nth(7)
  await ip.hover()
  await expect(page.getByRole('tooltip', { name, exact: true })).toBeHidden()
  await expect(page.getByRole('tooltip', { name: (await ip.textContent())!.trim(), exact: true })).toHaveCount(0)
})

test('a wider window widens only the key, software, HWID and remark columns; a narrower one scrolls sideways under the fixed columns', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await page.setViewportSize({ width: 1500, height: 800 })
  await openCards(page)
  const scroller = page.locator('.card-table__scroll')
  const heads = page.locator('.card-table thead th')
  const widths = () => heads.evaluateAll((ths) => ths.map((th) => th.getBoundingClientRect().width))
  const wide = await widths()
  const room = await scroller.evaluate((e) => e.clientWidth)
  expect(wide.reduce((a, b) => a + b, 0)).toBe(room)
  expect(wide.every(Number.isInteger)).toBe(true)
  const fixed = [0, 3, 4, 5, 7, 8, 10]
  expect(fixed.map((i) => wide[i])).toEqual([34, 68, 64, 62, 124, 148, 84])
  // The room beyond the columns' least widths (953 px) goes to the four others in proportion.
  const least: Record<number, number> = { 1: 199, 2: 64, 6: 58, 9: 48 }
  const flexRoom = room - 584
  for (const [i, w] of Object.entries(least)) {
    expect(wide[Number(i)]).toBeGreaterThan(w)
    expect(Math.abs(wide[Number(i)] - (w * flexRoom) / 369)).toBeLessThan(3)
  }
  await expect(page.locator('.card-table')).toHaveClass(/is-scrolling-none/)

  await page.setViewportSize({ width: 960, height: 800 })
  await expect(page.locator('.card-table')).toHaveClass(/is-scrolling-left/)
  const edges = () =>
    page.evaluate(() => {
      const box = document.querySelector('.card-table__scroll')!.getBoundingClientRect()
      const cell = (s: string) => document.querySelector(s)!.getBoundingClientRect()
      return {
        tickLeft: cell('.card-table tbody tr td:first-child').left - box.left,
        actionsRight: box.right - cell('.card-table tbody tr td:last-child').right,
        headKeyLeft: cell('.card-table thead th:nth-child(2)').left,
        keyLeft: cell('.card-table tbody tr td:nth-child(2)').left,
      }
    })
  const narrow = await widths()
  expect(narrow.slice(1, 10).reduce((a, b) => a + b, 0) + 34 + 84).toBe(953)
  let at = await edges()
  expect(at.tickLeft).toBe(0)
  expect(at.actionsRight).toBe(0)
  await scroller.evaluate((e) => e.scrollTo({ left: e.scrollWidth }))
  await expect(page.locator('.card-table')).toHaveClass(/is-scrolling-right/)
  at = await edges()
  // The fixed columns stay in place and the header moves with the rows.
  expect(at.tickLeft).toBe(0)
  expect(at.actionsRight).toBe(0)
  expect(at.headKeyLeft).toBe(at.keyLeft)
  expect(at.keyLeft).toBeLessThan((await scroller.boundingBox())!.x)
})

test('the row menu, built only when it opens, works from the keyboard', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await openCards(page)
  const more = rows(page).first().getByRole('button', { name: '更多' })
  const items = page.locator('.el-dropdown-menu:visible .el-dropdown-menu__item')
  await more.focus()
  await page.keyboard.press('Enter')
  await expect(items).toHaveText(['重置机器码', '重置解绑次数', '复制卡密', '删除卡密'])
  await expect(items.first()).toBeFocused()
  await page.keyboard.press('ArrowDown')
  await expect(items.nth(1)).toBeFocused()
  await page.keyboard.press('Escape')
  await expect(items).toHaveCount(0)
  await expect(more).toBeFocused()
  // Opened again, it is built anew and starts at its first item.
  await page.keyboard.press('Space')
  await expect(items.first()).toBeFocused()
  await page.keyboard.press('Escape')
  await expect(items).toHaveCount(0)
  // Escape pressed while the menu is still opening (before it has taken the focus) closes it too.
  await page.keyboard.press('Enter')
  await page.keyboard.press('Escape')
  await expect(page.locator('.el-dropdown-menu')).toHaveCount(0)
  await expect(more).toBeFocused()
})

test('one menu serves every row: it opens at the row whose "更多" is used and acts on that row', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await openCards(page)
  const items = page.locator('.el-dropdown-menu:visible .el-dropdown-menu__item')
  const unbound = rows(page).filter({ hasText: '未绑定' }).first()
  const bound = rows(page).filter({ has: page.locator('.hwid') }).first()
  const listed = (status: string) => page.waitForResponse((r) => cardRequest(r.request()) && query(r.request()).status === status)
  let shown = listed('unused')
  await page.locator('.status-bar').getByText('未使用', { exact: true }).click()
  await shown
  await expect(rows(page).first()).toContainText('未使用')
  await unbound.getByRole('button', { name: '更多' }).click()
  await expect(items).toHaveText(['重置机器码', '重置解绑次数', '复制卡密', '删除卡密'])
  await page.keyboard.press('Escape')
  await expect(items).toHaveCount(0)
  // An activated row has a first IP, so its menu offers the ban; its reset clears that row.
  shown = listed('used')
  await page.locator('.status-bar').getByText('已激活', { exact: true }).click()
  await shown
  await expect(rows(page).first()).toContainText('已激活')
  const key = (await bound.locator('.key-cell .mono').textContent())!.trim()
  await bound.getByRole('button', { name: '更多' }).click()
  await expect(items).toHaveText(['重置机器码', '重置解绑次数', '复制卡密', '封禁首次IP', '删除卡密'])
  const more = bound.getByRole('button', { name: '更多' })
  await expect(more).toHaveAttribute('aria-expanded', 'true')
  const box = await more.boundingBox()
  const menuBox = await page.locator('.el-dropdown-menu:visible').boundingBox()
  expect(Math.abs(menuBox!.y - (box!.y + box!.height))).toBeLessThan(24)
  await items.filter({ hasText: '重置机器码' }).click()
  await page.getByRole('dialog').getByRole('button', { name: '确定' }).click()
  await expect(toast(page, 'success', '已重置机器码')).toBeVisible()
  await expect(rows(page).filter({ hasText: key }).locator('.hwid')).toHaveCount(0)
  await expect(rows(page).filter({ hasText: key })).toContainText('未绑定')
})
