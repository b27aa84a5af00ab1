// A forced update that arrives while a layer of the toolkit is open: the layer closes, its action
// never runs, and nothing but the overlay can be clicked or reached by keyboard.
import { test, expect } from '../fixtures'
import { publishUpdate } from '../support/publish'
import { installFakeBridge } from '../support/fakeBridge'
import type { Locator, Page } from '@playwright/test'

const layers: [string, (page: Page) => Promise<Locator>, string][] = [
  [
    'a confirmation box',
    async (page) => {
      await page.locator('.blacklist-view .el-table__body tr').first().getByRole('button', { name: '移除' }).click()
      return page.locator('.el-message-box')
    },
    '确定',
  ],
  [
    'a dialog form',
    async (page) => {
      await page.locator('header', { hasText: '我的黑名单' }).getByRole('button', { name: '添加' }).click()
      const dialog = page.getByRole('dialog', { name: '添加黑名单' })
      await dialog.getByPlaceholder('HWID 或 IP 地址').fill('E2E-LAYER-0001')
      return dialog
    },
    '添加',
  ],
]

// Each case publishes its own forced update; withdraw it so the next case signs in without one.
test.afterEach(async ({ sandbox }) => {
  const token = await sandbox.tokenFor('superadmin')
  await sandbox.request('POST', '/api/desktop/superadmin/cloud-update/cancel', { token, body: {} })
})

for (const [name, open, action] of layers) {
  test(`a forced update closes ${name} that was open and leaves nothing else within reach`, async ({ page, sandbox, loginAs }) => {
    test.slow()
    await installFakeBridge(page, { protect: true })
    await page.clock.install()
    await loginAs(page, 'tenant_a')
    await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '我的黑名单' }).click()
    await expect(page.locator('.blacklist-view .el-table__body tr').first()).toBeVisible()
    const layer = await open(page)
    await expect(layer).toBeVisible()
    const button = layer.getByRole('button', { name: action, exact: true })

    const changes: string[] = []
    page.on('request', (r) => {
      if (r.url().includes('/api/desktop/blacklist') && r.method() !== 'GET') changes.push(`${r.method()} ${r.url()}`)
    })
    await publishUpdate(sandbox, { version: '6.0.0', force: true })
    // The periodic check (every 30 minutes) brings the forced update.
    await page.clock.fastForward('30:01')
    const overlay = page.getByRole('dialog', { name: '必须更新到 v6.0.0' })
    await expect(overlay).toBeVisible()
    await expect(layer).toBeHidden()

    // The layer's action cannot be run, by pointer or by keyboard.
    await expect(button.click({ timeout: 1000 })).rejects.toThrow()
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab')
      // Only the overlay's own controls take the focus; past them it falls back to the page itself.
      const focus = await page.evaluate(() => {
        const el = document.activeElement
        return !el || el === document.body || !!el.closest('.update-overlay')
      })
      expect(focus).toBe(true)
      await page.keyboard.press('Enter')
    }
    await page.keyboard.press('Escape')
    await expect(overlay).toBeVisible()
    // What the pointer meets anywhere in the window is the overlay.
    const hits = await page.evaluate(() =>
      [[10, 10], [600, 400], [1100, 700]].map(([x, y]) => !!document.elementFromPoint(x, y)?.closest('.update-overlay')),
    )
    expect(hits).toEqual([true, true, true])
    expect(changes).toEqual([])
  })
}
