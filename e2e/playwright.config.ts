import { defineConfig } from '@playwright/test'

// Debian's Chromium, never a downloaded browser.
const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

export default defineConfig({
  workers: 2,
  timeout: 90000,
  // Generous: two cores shared by the shell, the sandbox and Chromium; these are limits, not speed checks.
  expect: { timeout: 30000 },
  forbidOnly: !!process.env.CI,
  reporter: [['list']],
  outputDir: 'test-results',
  projects: [
    {
      name: 'console',
      testDir: './console',
      testMatch: '**/*.test.ts',
      use: {
        browserName: 'chromium',
        headless: true,
        launchOptions: { executablePath: '/usr/bin/chromium', args: chromiumArgs },
        ignoreHTTPSErrors: true,
        viewport: { width: 1200, height: 800 },
        locale: 'zh-CN',
        trace: 'retain-on-failure',
        screenshot: 'only-on-failure',
      },
    },
    {
      // The real shell binary under Xvfb; these tests drive it themselves and need no browser.
      name: 'shell',
      testDir: './shell',
      testMatch: '**/*.test.ts',
    },
  ],
})
