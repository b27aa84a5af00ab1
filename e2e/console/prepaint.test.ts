// The login view the page paints before the application has run: the application takes it over
// without a visible change, with what was typed, the focus and the caret, and what was pressed.
import { writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import type { Page } from '@playwright/test'
import { test, expect, DEMO_PASSWORD } from '../fixtures'

// Playwright's own PNG codec (the one its screenshot comparison uses).
const { PNG } = createRequire(import.meta.url)('playwright-core/lib/utilsBundle') as {
  PNG: { sync: { read(b: Buffer): { width: number; height: number; data: Buffer } } }
}

/**
 * Pixels that differ visibly between two pictures of the same size. The two layers (the painted
 * view lies over the application) may round an anti-aliased edge a level or two apart; that is
 * no change anyone sees, a missing logo or a moved word is.
 */
function visiblyDifferent(a: Buffer, b: Buffer): number {
  const x = PNG.sync.read(a)
  const y = PNG.sync.read(b)
  if (x.width !== y.width || x.height !== y.height) return Infinity
  let n = 0
  for (let i = 0; i < x.data.length; i += 4) {
    for (let c = 0; c < 3; c++) {
      if (Math.abs(x.data[i + c] - y.data[i + c]) > 8) {
        n++
        break
      }
    }
  }
  return n
}

/** Holds the application's code back until the returned function is called. */
async function holdApplication(page: Page): Promise<() => void> {
  let release!: () => void
  const released = new Promise<void>((r) => (release = r))
  await page.route(/\/assets\/startApp-[^/]*\.js$/, async (route) => {
    await released
    await route.continue()
  })
  return release
}

const painted = (page: Page) => page.locator('#prepaint')
const userName = (page: Page) => page.getByPlaceholder('输入用户名')
const password = (page: Page) => page.getByPlaceholder('输入密码')

for (const theme of ['light', 'dark'] as const) {
  test(`${theme} theme: typed text, focus and selection carry over, and the picture does not change`, async ({ page, openConsole }, testInfo) => {
    await page.addInitScript((t) => localStorage.setItem('vantory_theme', t), theme)
    const release = await holdApplication(page)
    await openConsole(page, '#/login')
    await expect(painted(page)).toBeVisible()
    await expect(page.locator('html')).toHaveAttribute('data-theme', theme)
    // Focused at once, as the view itself opens.
    await expect(userName(page)).toBeFocused()
    await page.keyboard.type('tenant_a')
    await page.keyboard.press('Enter')
    await expect(password(page)).toBeFocused()
    await page.keyboard.type('secret')
    await page.keyboard.press('Shift+ArrowLeft')
    await page.keyboard.press('Shift+ArrowLeft')
    // The focus ring's own fade-in ends first; one started by the takeover would show below.
    await page.waitForFunction(() => document.getAnimations().length === 0)
    const before = await page.screenshot()

    release()
    await expect(painted(page)).toHaveCount(0)
    await expect(page).toHaveURL(/#\/login$/)
    const after = await page.screenshot()
    const changed = visiblyDifferent(before, after)
    if (changed > 0) {
      // Written out to be looked at side by side.
      writeFileSync(testInfo.outputPath('before.png'), before)
      writeFileSync(testInfo.outputPath('after.png'), after)
    }
    expect(changed, 'pixels the takeover changed visibly').toBe(0)

    await expect(userName(page)).toHaveValue('tenant_a')
    await expect(password(page)).toBeFocused()
    // The selection is where it was: typing replaces the last two characters.
    await page.keyboard.type('X')
    await expect(password(page)).toHaveValue('secrX')
  })
}

test('"登 录" pressed before the application is there signs in once it is', async ({ page, openConsole }) => {
  const logins: string[] = []
  page.on('request', (r) => {
    if (r.url().endsWith('/api/packer_login')) logins.push(r.method())
  })
  const release = await holdApplication(page)
  await openConsole(page, '#/login')
  await userName(page).fill('superadmin')
  await password(page).fill(DEMO_PASSWORD)
  await page.getByRole('button', { name: '登 录' }).click()
  await expect(painted(page)).toBeVisible()
  expect(logins).toEqual([])

  release()
  await expect(page).toHaveURL(/#\/admin\/dashboard$/, { timeout: 30000 })
  expect(logins.filter((m) => m === 'POST')).toHaveLength(1)
})

test('with a stored session the painted login view never shows; a refused one opens the login view', async ({ page, openConsole }) => {
  await page.addInitScript(() => localStorage.setItem('vantory_token', 'no-longer-valid'))
  const release = await holdApplication(page)
  const opened = openConsole(page, '#/admin/dashboard')
  await expect(page.locator('html[data-prepaint="off"]')).toHaveCount(1)
  await expect(painted(page)).toBeHidden()
  release()
  await opened
  await expect(page).toHaveURL(/#\/login$/)
  await expect(painted(page)).toHaveCount(0)
  await expect(userName(page)).toBeFocused()
})

test('a theme chosen before the application is there stays chosen', async ({ page, openConsole }) => {
  const release = await holdApplication(page)
  await openConsole(page, '#/login')
  await page.getByRole('button', { name: '切换明暗' }).click()
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark')
  // Every theme the page is in from here on: it must not flip back while the application starts.
  await page.evaluate(() => {
    const seen: string[] = ((window as unknown as { __themes: string[] }).__themes = [])
    new MutationObserver(() => seen.push(document.documentElement.dataset.theme ?? '')).observe(document.documentElement, {
      attributeFilter: ['data-theme'],
    })
  })

  release()
  await expect(painted(page)).toHaveCount(0)
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark')
  expect(await page.evaluate(() => (window as unknown as { __themes: string[] }).__themes.filter((t) => t !== 'dark'))).toEqual([])
  expect(await page.evaluate(() => localStorage.getItem('vantory_theme'))).toBe('dark')
  // The application's button goes on from there.
  await page.getByRole('button', { name: '切换明暗' }).click()
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light')
})
