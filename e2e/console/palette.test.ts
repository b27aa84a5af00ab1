// The command palette against the sandbox: Ctrl+K, a view found by its pinyin initials, an action,
// Escape giving the focus back, a card looked up by its key, and the audit in both themes.
import AxeBuilder from '@axe-core/playwright'
import type { Page } from '@playwright/test'
import { expect, test } from '../fixtures'

const palette = (page: Page) => page.getByRole('dialog', { name: '命令面板' })
const field = (page: Page) => palette(page).getByRole('combobox', { name: '搜索视图、操作或卡密' })

async function openWithKeys(page: Page): Promise<void> {
  await page.keyboard.press('Control+k')
  await expect(field(page)).toBeFocused()
}

async function audit(page: Page): Promise<string[]> {
  const result = await new AxeBuilder({ page }).include('.palette').analyze()
  return result.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious').map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)
}

test('Ctrl+K finds a view by its initials, runs an action, and gives the focus back on Escape', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await openWithKeys(page)
  await field(page).fill('kmgl')
  const first = palette(page).getByRole('option').first()
  await expect(first).toContainText('卡密管理')
  await expect(first).toHaveAttribute('aria-selected', 'true')
  await expect(field(page)).toHaveAttribute('aria-activedescendant', (await first.getAttribute('id'))!)
  expect(await audit(page)).toEqual([])
  await page.keyboard.press('Enter')
  await expect(palette(page)).toHaveCount(0)
  await expect(page.locator('.crumb-current')).toHaveText('卡密管理')

  // An action: the theme, chosen with the arrows.
  await openWithKeys(page)
  await field(page).fill('qiehuan')
  const options = palette(page).getByRole('option')
  await expect(options).toHaveText(['切换深色/浅色操作', '查找卡密「qiehuan」卡密'])
  // Each arrow moves the active option, which the field names as its active descendant.
  for (const [key, active] of [
    ['ArrowDown', 1],
    ['ArrowUp', 0],
  ] as const) {
    await page.keyboard.press(key)
    await expect(options.nth(active)).toHaveAttribute('aria-selected', 'true')
    await expect(options.nth(1 - active)).not.toHaveAttribute('aria-selected', 'true')
    await expect(field(page)).toHaveAttribute('aria-activedescendant', (await options.nth(active).getAttribute('id'))!)
  }
  await page.keyboard.press('Enter')
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark')
  await openWithKeys(page)
  expect(await audit(page)).toEqual([])
  await page.keyboard.press('Escape')

  // From the header's button, Escape gives the focus back to it.
  const button = page.getByRole('button', { name: '搜索（Ctrl+K）' })
  await button.focus()
  await page.keyboard.press('Enter')
  await expect(field(page)).toBeFocused()
  await page.keyboard.press('Escape')
  await expect(palette(page)).toHaveCount(0)
  await expect(button).toBeFocused()
})

test('a card looked up by its key lands on its row, whatever software it belongs to', async ({ page, sandbox, loginAs }) => {
  const token = await sandbox.tokenFor('tenant_a')
  const listed = await sandbox.request('GET', '/api/desktop/cards?page=2&page_size=5', { token })
  const key: string = listed.body.items[2].key
  await loginAs(page, 'tenant_a')
  await openWithKeys(page)
  await field(page).fill(key)
  await expect(palette(page).getByRole('option')).toHaveText([`查找卡密「${key}」卡密`])
  await page.keyboard.press('Enter')
  await expect(page.locator('.crumb-current')).toHaveText('卡密管理')
  await expect(page.getByPlaceholder('试试输入卡密、HWID 片段、IP、备注...')).toHaveValue(key)
  await expect(page.locator('.el-table__row.is-found')).toContainText(key)
  await expect(page).toHaveURL(/#\/admin\/cards$/)
})
