// Shared Playwright fixtures for the console suites: the built console served on a loopback
// port (one per worker), one sandbox server per test file, and helpers to open the console
// against it and sign in.
import { test as base, expect, type Page } from '@playwright/test'
import { serveConsole, type StaticServer } from './support/staticServer'
import { DEMO_PASSWORD, startSandbox, type Sandbox } from './support/sandbox'
import { TOAST_RECORDER } from './support/toasts'

export { expect }
export type { Sandbox }
export { DEMO_PASSWORD }
export { toast, toastsShown } from './support/toasts'

/** Keeps one sandbox for the test file in progress; a test from another file replaces it. */
class SandboxPerFile {
  private file = ''
  private current: Sandbox | null = null

  async forFile(file: string, origin: string): Promise<Sandbox> {
    if (this.current && this.file === file) return this.current
    await this.stop()
    this.current = await startSandbox([origin])
    this.file = file
    return this.current
  }

  async stop(): Promise<void> {
    const s = this.current
    this.current = null
    this.file = ''
    await s?.stop()
  }
}

export interface ConsoleFixtures {
  /** the sandbox of this test file (fresh data dir, test hooks on); faults are cleared before each test */
  sandbox: Sandbox
  /** origin of the built console, e.g. http://127.0.0.1:41234 */
  consoleOrigin: string
  /** points the console at the sandbox (vantory_server_url) and opens it at `hash` (default "#/") */
  openConsole: (page: Page, hash?: string) => Promise<void>
  /** opens the login view, signs in as `username` and waits for the layout */
  loginAs: (page: Page, username: string, password?: string) => Promise<void>
}

interface WorkerFixtures {
  staticConsole: StaticServer
  sandboxes: SandboxPerFile
}

export const test = base.extend<ConsoleFixtures, WorkerFixtures>({
  staticConsole: [
    async ({}, use) => {
      const server = await serveConsole()
      await use(server)
      await server.close()
    },
    { scope: 'worker' },
  ],
  sandboxes: [
    async ({}, use) => {
      const pool = new SandboxPerFile()
      await use(pool)
      await pool.stop()
    },
    { scope: 'worker', timeout: 60000 },
  ],

  consoleOrigin: async ({ staticConsole }, use) => {
    await use(staticConsole.origin)
  },

  sandbox: async ({ sandboxes, staticConsole }, use, testInfo) => {
    const sandbox = await sandboxes.forFile(testInfo.file, staticConsole.origin)
    await sandbox.clearFaults()
    await use(sandbox)
  },

  openConsole: async ({ sandbox, staticConsole }, use) => {
    const prepared = new WeakSet<Page>()
    await use(async (page, hash = '#/') => {
      if (!prepared.has(page)) {
        // Before any page script, as the shell's --server-url does.
        await page.addInitScript((url: string) => {
          localStorage.setItem('vantory_server_url', url)
        }, sandbox.url)
        // Toasts are recorded as they appear, so "no toast" can be checked after one came and went.
        await page.addInitScript(TOAST_RECORDER)
        prepared.add(page)
      }
      // A fresh document every time: a change of the fragment alone would not restart the console.
      if (page.url() !== 'about:blank') await page.goto('about:blank')
      await page.goto(`${staticConsole.origin}/${hash}`)
      await expect(page.locator('html[data-console-ready="1"]')).toHaveCount(1)
    })
  },

  loginAs: async ({ openConsole }, use) => {
    await use(async (page, username, password = DEMO_PASSWORD) => {
      await openConsole(page, '#/login')
      await page.getByPlaceholder('输入用户名').fill(username)
      await page.getByPlaceholder('输入密码').fill(password)
      await page.getByRole('button', { name: '登 录' }).click()
      // The login, the session check and the first load of the layout's code take a while on a
      // busy machine.
      await expect(page).toHaveURL(/#\/admin\/dashboard$/, { timeout: 30000 })
      await expect(page.locator('.layout .sidebar')).toBeVisible()
    })
  },
})
