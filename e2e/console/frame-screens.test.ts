// The frame's screens in both themes, written to e2e/screenshots/ for a person to look at, and
// the colour rules that must hold in each theme.
import { test, expect } from '../fixtures'

for (const theme of ['light', 'dark'] as const) {
  test(`login and layout in the ${theme} theme`, async ({ page, openConsole, loginAs }) => {
    await page.addInitScript((t) => localStorage.setItem('vantory_theme', t), theme)
    await openConsole(page, '#/login')
    await expect(page.locator('html')).toHaveAttribute('data-theme', theme)
    await expect(page.getByRole('button', { name: '切换明暗' })).toBeVisible()
    await page.screenshot({ path: `screenshots/frame-login-${theme}.png` })

    await loginAs(page, 'superadmin')
    await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '租户管理' }).click()
    await expect(page.locator('.crumb-current')).toHaveText('租户管理')
    await page.locator('.el-message').first().waitFor({ state: 'detached' })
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
