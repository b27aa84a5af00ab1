// The frame's screens in both themes, written to e2e/screenshots/ for a person to look at, and
// the colour rules that must hold in each theme.
import { test, expect } from '../fixtures'
import { publishUpdate } from '../support/publish'
import { installFakeBridge } from '../support/fakeBridge'

for (const theme of ['light', 'dark'] as const) {
  test(`login and layout in the ${theme} theme`, async ({ page, openConsole, loginAs }) => {
    await page.addInitScript((t) => localStorage.setItem('vantory_theme', t), theme)
    await openConsole(page, '#/login')
    await expect(page.locator('html')).toHaveAttribute('data-theme', theme)
    await expect(page.getByRole('button', { name: '切换明暗' })).toBeVisible()
    await page.screenshot({ path: `screenshots/frame-login-${theme}.png` })
    // Its tooltip loads when first reached, by the pointer or the keyboard, and shows at once.
    const themeButton = page.getByRole('button', { name: '切换明暗' })
    if (theme === 'light') await themeButton.hover()
    else await themeButton.focus()
    await expect(page.getByRole('tooltip', { name: '切换明暗' })).toBeVisible()
    await expect(themeButton).toHaveAttribute('aria-label', '切换明暗')
    if (theme === 'dark') await expect(themeButton).toBeFocused()
    await page.mouse.move(0, 0)
    await themeButton.blur()

    await loginAs(page, 'superadmin')
    await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '租户管理' }).click()
    await expect(page.locator('.crumb-current')).toHaveText('租户管理')
    // Every toast gone (not just the first), so that none covers the picture.
    await expect(page.locator('.el-message')).toHaveCount(0)
    await page.screenshot({ path: `screenshots/frame-layout-${theme}.png` })

    const colours = await page.evaluate(() => ({
      sidebar: getComputedStyle(document.querySelector('.sidebar')!).backgroundColor,
      header: getComputedStyle(document.querySelector('.topbar')!).backgroundColor,
    }))
    // The sidebar stays dark in both themes; the top bar follows the theme.
    expect(colours.sidebar).toBe(theme === 'light' ? 'rgb(31, 31, 31)' : 'rgb(14, 14, 15)')
    expect(colours.header).toBe(theme === 'light' ? 'rgb(255, 255, 255)' : 'rgb(14, 14, 15)')

    // The theme button of the top bar switches the theme and stores the choice.
    const other = theme === 'light' ? 'dark' : 'light'
    await page.getByRole('button', { name: theme === 'light' ? '切换深色' : '切换浅色' }).click()
    await expect(page.locator('html')).toHaveAttribute('data-theme', other)
    expect(await page.evaluate(() => localStorage.getItem('vantory_theme'))).toBe(other)
  })
}

test('the update card and the forced overlay, in both themes', async ({ page, sandbox, openConsole, loginAs }) => {
  await publishUpdate(sandbox, { version: '5.3.0', notes: '1. 新增批量操作\n2. 修复已知问题\n3. 界面细节优化' })
  // With the shell's protection the session survives the reopening below.
  await installFakeBridge(page, { protect: true })
  await loginAs(page, 'tenant_a')
  const card = page.locator('.update-card')
  await expect(card).toBeVisible()
  await expect(page.locator('.el-message')).toHaveCount(0)
  await page.screenshot({ path: 'screenshots/frame-update-card-light.png' })
  await page.getByRole('button', { name: '切换深色' }).click()
  await page.screenshot({ path: 'screenshots/frame-update-card-dark.png' })

  await publishUpdate(sandbox, { version: '6.0.0', force: true, notes: '本次为安全更新，旧版本将无法登录。' })
  await openConsole(page, '#/admin/dashboard')
  await expect(page.locator('.update-overlay')).toBeVisible()
  // The window beneath is blurred, drawn in a way a program without GPU compositing can draw.
  await expect(page.locator('.layout')).toHaveCSS('filter', 'blur(6px)')
  // Its entrance animation done, whatever the machine's speed.
  await page.locator('.update-overlay').evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)))
  await page.screenshot({ path: 'screenshots/frame-update-forced-dark.png' })
})
