// The frame's rarer screens inside the real program, in the light and the dark theme, written to
// e2e/screenshots/shell-*.png for a person to look at: the panel of a restored session whose
// check got no answer (and its "重试"), and the update card once a download put off with
// "稍后提醒" has finished and been verified (`ready`).
import { test, expect } from '@playwright/test'
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { buildIsSigned, signAs, signingKey } from '../support/install'
import { publishUpdate } from '../support/publish'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost, until, type Shell } from '../support/shell'
import { animationsDone, errorToasts, layoutProblems, settleToasts, signIn, useTheme } from '../support/shellConsole'

test.describe.configure({ mode: 'serial', timeout: 240000 })

let sandbox: Sandbox
let host: ShellHost
let work: string

test.beforeAll(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'vantory-frame-e2e-'))
  sandbox = await startSandbox([])
  host = await ShellHost.start({ sandbox })
})

test.afterAll(async () => {
  await host?.stop()
  await sandbox?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

const THEMES = ['light', 'dark'] as const

test('a restored session whose check gets no answer: the panel, in both themes, and "重试" goes on to the dashboard', async () => {
  let shell = await host.launch()
  await signIn(shell, 'tenant_a')
  for (const theme of THEMES) {
    await useTheme(shell, theme)
    // The restart's check of the stored session is the first request; only it is refused.
    await sandbox.fault({ method: 'GET', path: '/api/desktop/dashboard', status: 503, detail: '服务繁忙', count: 1 })
    shell = await host.launch()
    await shell.find('.check-failure', '无法验证登录状态')
    expect(await shell.eval('document.documentElement.dataset.theme')).toBe(theme)
    expect(await shell.eval(`document.querySelector('[data-testid="check-failure"]').textContent.trim()`)).toBe('服务繁忙')
    await animationsDone(shell, '.check-failure')
    expect(await layoutProblems(shell, theme), `the panel in the ${theme} theme`).toEqual([])
    await shell.screenshot(`screenshots/shell-session-check-failure-${theme}.png`)
    await shell.click('.check-failure button', '重试')
    await shell.waitForHash(/^#\/admin\/dashboard$/)
    await shell.find('.layout .sidebar')
    expect(await shell.eval(`document.querySelector('.check-failure') === null`)).toBe(true)
  }
  await shell.quit()
})

test('the update card once a download put off with "稍后提醒" is ready, in both themes', async () => {
  // A build with the publisher's key takes only a signed installer of a newer version.
  const bytes = Buffer.from('#!/bin/sh\nexit 0\n')
  const content = buildIsSigned() ? readFileSync(signAs(bytes, path.join(work, 'installer.run'), '9.9.9', signingKey())) : bytes
  await publishUpdate(sandbox, { version: '9.9.9', notes: '1. 新增批量操作\n2. 修复已知问题', content })
  const shell = await host.launch()
  // Signed in still, after the test above; on its own, not yet.
  if ((await shell.waitForHash(/^#\/(login|admin\/dashboard)$/)) === '#/login') await signIn(shell, 'tenant_a')
  await shell.find('.update-card', '发现新版本 v9.9.9')
  // Put off while the download runs: both clicks in one turn of the page, so the download cannot
  // finish between them however fast it is.
  await shell.eval(`(() => {
    const card = document.querySelector('.update-card')
    ;[...card.querySelectorAll('.card-actions button')].find(b => b.textContent.includes('一键升级')).click()
    card.querySelector('button[aria-label="稍后提醒"]').click()
    return 1
  })()`)
  const card = await shell.find('.update-card', '更新包已下载并校验，可以安装')
  expect(await card.getText()).toContain('点击一键升级将启动安装器，应用会自动退出。请先保存正在编辑的内容。')
  // Kept in the program's updates folder, not started.
  const updates = path.join(host.dataHome, 'com.vantory.desktop', 'updates')
  expect(existsSync(updates) ? readdirSync(updates) : []).toHaveLength(1)
  expect(await errorToasts(shell)).toEqual([])
  for (const theme of THEMES) {
    await useTheme(shell, theme)
    await settleToasts(shell)
    await animationsDone(shell, '.update-card')
    await shell.screenshot(`screenshots/shell-update-card-ready-${theme}.png`)
  }
  await shell.quit()
})
