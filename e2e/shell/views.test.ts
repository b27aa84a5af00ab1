// Every view the menu offers, for each role, in the light and the dark theme, inside the real
// program against the sandbox. Screenshots go to e2e/screenshots/shell-*.png for a person to
// look at; what a script can see (error toasts, sideways scrolling, clipped text, panels that
// stayed light in the dark theme) fails the test.
import { test, expect } from '@playwright/test'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost } from '../support/shell'
import { BUSINESS, OPS, errorToasts, layoutProblems, menuLabels, openFromMenu, realPointer, settleToasts, signIn, signOut, useTheme } from '../support/shellConsole'
import { until } from '../support/shell'

test.describe.configure({ mode: 'serial', timeout: 300000 })

let sandbox: Sandbox
let host: ShellHost

test.beforeAll(async () => {
  sandbox = await startSandbox([])
  host = await ShellHost.start({ sandbox })
})

test.afterAll(async () => {
  await host?.stop()
  await sandbox?.stop()
})

const ROUTE_FILE: Record<string, string> = {
  数据面板: 'dashboard', 实例管理: 'software', 文件下发: 'lua-scripts', 卡密管理: 'cards', 云变量: 'cloud-vars',
  公告管理: 'announcements', 我的黑名单: 'blacklist', 子账号: 'sub-accounts', 事件日志: 'logs', 接入文档: 'docs',
  租户管理: 'users', 设备黑名单: 'device-blacklist', 系统监控: 'monitor', 云更新推送: 'cloud-update', 全局日志: 'global-logs', 系统设置: 'settings',
}

for (const [username, menu, themes] of [
  ['superadmin', [...BUSINESS, ...OPS], ['light', 'dark']],
  ['tenant_a', BUSINESS, ['light', 'dark']],
  ['staff_a', ['数据面板', '卡密管理', '事件日志', '接入文档'], ['light']],
] as const) {
  test(`${username}: every view of the menu in the ${themes.join(' and the ')} theme`, async () => {
    const shell = await host.launch()
    try {
      await signIn(shell, username)
      expect(await menuLabels(shell)).toEqual([...menu])
      for (const theme of themes) {
        await useTheme(shell, theme)
        for (const [i, label] of menu.entries()) {
          await test.step(`${label} (${theme})`, async () => {
            const earlier = (await errorToasts(shell)).length
            await openFromMenu(shell, label)
            // Read from the record kept since start-up: an error toast that came and went still counts.
            expect.soft((await errorToasts(shell)).slice(earlier), `error toasts on ${label}`).toEqual([])
            await settleToasts(shell)
            expect.soft(await layoutProblems(shell, theme), `${label} in the ${theme} theme`).toEqual([])
            await shell.screenshot(`screenshots/shell-${username}-${theme}-${String(i + 1).padStart(2, '0')}-${ROUTE_FILE[label]}.png`)
          })
        }
      }
      // One that came after its view was checked is still a fault.
      expect(await errorToasts(shell), 'error toasts during the walk').toEqual([])
      // The console lives within its content policy: nothing it does is refused.
      expect(await shell.policyViolations(), 'content policy violations during the walk').toEqual([])
      await signOut(shell)
    } finally {
      await shell.quit()
    }
  })
}

test('the top bar\'s tooltips close when the pointer leaves their button, after a click too', async () => {
  const shell = await host.launch()
  try {
    await signIn(shell, 'tenant_a')
    await settleToasts(shell)
    const pointer = await realPointer(shell)
    const shownTips = () =>
      shell.eval<string[]>(
        `[...document.querySelectorAll('.el-popper[role=tooltip]')].filter((p) => getComputedStyle(p).display !== 'none' && p.getAttribute('aria-hidden') !== 'true').map((p) => p.textContent.trim())`,
      )
    const away = async (button: string) => {
      await pointer.moveTo(700, 500)
      await until(`no tooltip once the pointer left ${button}`, async () => (await shownTips()).length === 0, 5000)
    }
    // The update button is disabled while its check runs (held here by the sandbox).
    await sandbox.fault({ method: 'GET', path: '/api/desktop/check-update', delay_ms: 3000, count: 1 })
    for (const [button, tip] of [
      ['.topbar button[aria-label="检查更新"]', '检查更新'],
      ['.topbar button[aria-label^="切换"]', ''],
    ] as const) {
      await pointer.moveOnto(button)
      await until(`the tooltip of ${button}`, async () => (await shownTips()).some((t) => t.startsWith(tip)), 5000)
      pointer.click()
      await away(button)
    }
  } finally {
    await shell.quit()
  }
})
