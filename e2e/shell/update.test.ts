// The self-update round trip through the real program: the superadmin publishes a small
// executable "installer" (a script that leaves a marker file) as a forced update; a tenant's
// program shows the forced overlay, downloads it over HTTPS through the shell with its digest,
// starts it and exits 0. A hosted file that no longer matches its digest ends in the failure
// text and the browser fallback instead.
import { test, expect } from '@playwright/test'
import { existsSync, readdirSync, readFileSync, appendFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost, until, type Shell } from '../support/shell'
import { openFromMenu, signIn, signOut } from '../support/shellConsole'

test.describe.configure({ mode: 'serial', timeout: 300000 })

let sandbox: Sandbox
let admin: ShellHost
let tenant: ShellHost
let work: string
let marker: string

test.beforeAll(async () => {
  sandbox = await startSandbox([])
  admin = await ShellHost.start({ sandbox })
  tenant = await ShellHost.start({ sandbox, recordExit: true })
  work = mkdtempSync(path.join(os.tmpdir(), 'vantory-update-e2e-'))
  marker = path.join(work, 'installer-ran')
})

test.afterAll(async () => {
  await tenant?.stop()
  await admin?.stop()
  await sandbox?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

/** The "installer": it leaves a marker naming the path it was started from. */
const installerScript = () => `#!/bin/sh\necho "started $0" > '${marker}'\n`
const overlay = (shell: Shell) => shell.find('.update-overlay')
const overlayText = (shell: Shell) => shell.eval<string>(`document.querySelector('.update-overlay')?.textContent ?? ''`)

test('the superadmin publishes a forced installer from the cloud update view', async () => {
  const installer = path.join(work, 'VantoryDesktop_9.9.9.exe')
  writeFileSync(installer, installerScript())
  const shell = await admin.launch()
  await signIn(shell, 'superadmin')
  await openFromMenu(shell, '云更新推送')
  // The file chooser's input, as a picked file reaches it.
  const input = await shell.driver.findElement({ css: 'input[type="file"][data-testid="installer-input"]' })
  await shell.driver.executeScript(`arguments[0].style.display = 'block'; arguments[0].style.opacity = '1'`, input)
  await input.sendKeys(installer)
  await shell.find('.el-message--success', '上传成功，已自动识别版本 v9.9.9')
  await (await shell.find('.content textarea')).sendKeys('1. 端到端测试的安装包')
  await shell.click('.el-switch')
  await shell.click('button', '推送到所有客户端')
  await shell.find('.el-message-box', '确认推送 v9.9.9 到所有桌面客户端？')
  await shell.click('.el-message-box button', '确定')
  await shell.find('.el-message--success', '已推送 v9.9.9 到所有客户端')
  await shell.find('.content', '当前正在推送 v9.9.9')
  await signOut(shell)
  await shell.quit()

  const cfg = (await sandbox.request('GET', '/api/desktop/superadmin/cloud-update/status', { token: await sandbox.tokenFor('superadmin') })).body.cfg
  expect(cfg).toMatchObject({ latest_version: '9.9.9', force_update: true, active: true })
  expect(cfg.update_url).toMatch(new RegExp(`^${sandbox.url}/downloads/installers/`))
})

test('a tenant is forced to update: one click downloads, verifies and starts the installer, and the program exits 0', async () => {
  const shell = await tenant.launch()
  await signIn(shell, 'tenant_a')
  await overlay(shell)
  expect(await overlayText(shell)).toContain('必须更新到 v9.9.9')
  expect(await overlayText(shell)).toContain('1. 端到端测试的安装包')
  // Clicked from the page itself, so that the answer comes back before the program ends: all
  // progress payloads, and the overlay as it stands once the installer is being started.
  const seen = await shell.run<{ progress: any[]; status: string; bar: string; button: string }>(`
    const progress = []
    window.__VANTORY_SHELL__.listen('update://progress', e => progress.push(e.payload)).then(() => {
      ;[...document.querySelectorAll('.update-overlay button')].find(b => b.textContent.includes('一键升级')).click()
      const tick = setInterval(() => {
        const status = document.querySelector('.update-overlay .status-line')?.textContent ?? ''
        if (!status.startsWith('启动安装器')) return
        clearInterval(tick)
        done({ progress, status, bar: document.querySelector('.update-overlay .bar-fill').style.width,
               button: document.querySelector('.update-overlay .primary-action').textContent.trim() })
      }, 10)
    })`)
  expect(seen.status).toBe('启动安装器…应用即将退出')
  expect(seen.bar).toBe('100%')
  expect(seen.button).toBe('准备安装')
  const last = seen.progress.at(-1)
  expect(last.percent).toBe(100)
  expect(last.downloaded).toBe(last.total)
  expect(last.total).toBe(Buffer.byteLength(installerScript()))

  await until('the installer ran', async () => existsSync(marker), 60000)
  expect(readFileSync(marker, 'utf8')).toMatch(/^started .*\/com\.vantory\.desktop\/updates\/VantoryDesktop_setup_\d+\.exe\n$/)
  await until('the program ended', async () => tenant.exitCode() !== null, 30000)
  expect(tenant.exitCode()).toBe(0)
})

test('a hosted installer that no longer matches its digest fails with the shell’s text and offers the browser', async () => {
  rmSync(marker, { force: true })
  const cfg = (await sandbox.request('GET', '/api/desktop/superadmin/cloud-update/status', { token: await sandbox.tokenFor('superadmin') })).body.cfg
  const name = decodeURIComponent(String(cfg.update_url).split('/').pop()!)
  const find = (dir: string): string | undefined => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name)
      if (e.isDirectory()) { const f = find(p); if (f) return f } else if (e.name === name) return p
    }
  }
  const hosted = find(sandbox.dataDir)
  expect(hosted, `the hosted ${name}`).toBeTruthy()
  appendFileSync(hosted!, '# changed after publication\n')

  const shell = await tenant.launch()
  await shell.waitForHash(/^#\/admin\/dashboard$/)
  await overlay(shell)
  await shell.click('.update-overlay button', '一键升级')
  const status = await shell.find('.update-overlay .status-line.is-failed')
  expect(await status.getText()).toMatch(/^下载失败：安装包完整性校验失败：期望 [0-9a-f]{16}，实际 [0-9a-f]{16}$/)
  await shell.find('.el-message--error', '软件内更新失败：安装包完整性校验失败')
  await shell.click('.update-overlay button', '浏览器下载')
  await until('the browser was asked', async () => tenant.opened().length > 0, 20000)
  expect(tenant.opened()).toEqual([cfg.update_url])
  // Nothing was started, the mismatching file is gone, and the program goes on.
  expect(existsSync(marker)).toBe(false)
  expect(readdirSync(path.join(tenant.dataHome, 'com.vantory.desktop', 'updates'))).toEqual([])
  expect(tenant.exitCode()).toBeNull()
  expect(await shell.eval('location.hash')).toBe('#/admin/dashboard')
  await shell.quit()
})
