// The self-update round trip through the real program and the real installer: the superadmin
// publishes this build's .run (under a higher version's file name) as a forced update; a
// tenant's program shows the forced overlay, downloads it over HTTPS through the shell with its
// digest, starts it and exits 0; the installer waits for it to end, installs into the tenant's
// home and starts the installed program on the same data folder. A hosted file that no longer
// matches its digest ends in the failure text and the browser fallback instead. In a build with the
// publisher's key, an installer from an outside host (which the sandbox answers with an empty
// digest) must still carry a valid signature: unsigned, another key's, one with a flipped byte or
// a cut trailer, each is refused and the program stays as it is.
import { test, expect } from '@playwright/test'
import { spawnSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, appendFileSync, mkdtempSync, rmSync, statSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost, until, type Shell } from '../support/shell'
import { openFromMenu, signIn, signOut } from '../support/shellConsole'
import { buildIsSigned, currentVersion, installedProcesses, optDir, runFile, signAs, signingKey, stopInstalled, unsigned } from '../support/install'
import { hostInstaller } from '../support/installerHost'

test.describe.configure({ mode: 'serial', timeout: 300000 })

let sandbox: Sandbox
let admin: ShellHost
let tenant: ShellHost
let work: string
let home: string
let published: string
const signed = buildIsSigned()

test.beforeAll(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'vantory-update-e2e-'))
  home = path.join(work, 'home')
  mkdirSync(home)
  // The version the sandbox reads from the file name is higher than any build's; what gets
  // installed is the build's own version, which the installer carries inside. A build with the
  // publisher's key takes only a newer signed version: the test, holding the key, signs it so.
  published = path.join(work, 'vantory-desktop-9.9.9-linux-x86_64.run')
  if (signed) signAs(readFileSync(runFile()), published, '9.9.9', signingKey())
  else copyFileSync(runFile(), published)
  sandbox = await startSandbox([])
  admin = await ShellHost.start({ sandbox })
  tenant = await ShellHost.start({ sandbox, recordExit: true, env: { HOME: home } })
})

test.afterAll(async () => {
  if (home) stopInstalled(home)
  await tenant?.stop()
  await admin?.stop()
  await sandbox?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

const buildVersion = () => path.basename(runFile()).match(/^vantory-desktop-(.+)-linux-x86_64\.run$/)![1]
const overlay = (shell: Shell) => shell.find('.update-overlay')
const overlayText = (shell: Shell) => shell.eval<string>(`document.querySelector('.update-overlay')?.textContent ?? ''`)

test('the superadmin publishes a forced installer from the cloud update view', async () => {
  const shell = await admin.launch()
  await signIn(shell, 'superadmin')
  await openFromMenu(shell, '云更新推送')
  // The file chooser's input, as a picked file reaches it.
  const input = await shell.driver.findElement({ css: 'input[type="file"][data-testid="installer-input"]' })
  await shell.driver.executeScript(`arguments[0].style.display = 'block'; arguments[0].style.opacity = '1'`, input)
  await input.sendKeys(published)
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

test('a tenant is forced to update: one click downloads, verifies and starts the installer, which replaces the program', async () => {
  const shell = await tenant.launch()
  await signIn(shell, 'tenant_a')
  await overlay(shell)
  expect(await overlayText(shell)).toContain('必须更新到 v9.9.9')
  expect(await overlayText(shell)).toContain('1. 端到端测试的安装包')
  // Clicked from the page itself. The answer is given at the download's last progress payload,
  // which the shell sends before the download's result: from there the program may end within
  // a second (the installer started), sooner than a loaded page would report a later change. A
  // failed download answers with its status line instead of leaving the wait to run out.
  await shell.driver.manage().setTimeouts({ script: 240000 })
  const seen = await shell.run<{ progress: any[]; failed: string }>(`
    const progress = []
    const status = () => document.querySelector('.update-overlay .status-line.is-failed')?.textContent ?? ''
    const watcher = new MutationObserver(() => { if (status()) finish() })
    const finish = () => { watcher.disconnect(); done({ progress, failed: status() }) }
    window.__VANTORY_SHELL__.listen('update://progress', e => {
      progress.push(e.payload)
      if (e.payload.percent === 100 && e.payload.downloaded === e.payload.total) finish()
    }).then(() => {
      watcher.observe(document.querySelector('.update-overlay'), { subtree: true, childList: true, characterData: true, attributes: true })
      ;[...document.querySelectorAll('.update-overlay button')].find(b => b.textContent.includes('一键升级')).click()
    })`)
  expect(seen.failed).toBe('')
  const last = seen.progress.at(-1)
  expect(last.downloaded).toBe(statSync(published).size)
  expect(seen.progress.every((p, i) => i === 0 || p.downloaded >= seen.progress[i - 1].downloaded)).toBe(true)

  // The program ends by itself; the installer then takes over its lock, installs and starts it.
  await until('the program ended', async () => tenant.exitCode() !== null, 120000)
  expect(tenant.exitCode()).toBe(0)
  const version = buildVersion()
  await until(`current is ${version}`, async () => currentVersion(home) === version, 120000)
  const started = await until('the installer started the installed program', async () => installedProcesses(home, version)[0], 120000)
  expect(started.dataHome).toBe(tenant.dataHome)
  expect(existsSync(path.join(home, '.local', 'bin', 'vantory-desktop'))).toBe(true)
  expect(readdirSync(path.join(tenant.dataHome, 'applications'))).toContain('com.vantory.desktop.desktop')
  stopInstalled(home)
  await until('the installed program ended', async () => installedProcesses(home, version).length === 0, 60000)
})

test('a hosted installer that no longer matches its digest fails with the shell’s text and offers the browser', async () => {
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
  // From the page's record of toasts: an error toast lasts 3 s, less than a loaded machine may take.
  await until('the failure toast', async () => (await shell.toastsShown('error')).find((t) => t.text.startsWith('软件内更新失败：安装包完整性校验失败')))
  await shell.click('.update-overlay button', '浏览器下载')
  await until('the browser was asked', async () => tenant.opened().length > 0, 20000)
  expect(tenant.opened()).toEqual([cfg.update_url])
  // Nothing was started, the mismatching file is gone, and the program goes on.
  expect(installedProcesses(home, buildVersion())).toEqual([])
  expect(readdirSync(optDir(home)).sort()).toEqual([buildVersion(), 'current'].sort())
  expect(readdirSync(path.join(tenant.dataHome, 'com.vantory.desktop', 'updates'))).toEqual([])
  expect(tenant.exitCode()).toBeNull()
  expect(await shell.eval('location.hash')).toBe('#/admin/dashboard')
  await shell.quit()
})

test('an installer from an outside host without the publisher’s valid signature is refused, and the program stays', async () => {
  test.skip(!signed, 'a development build (no publisher key) checks no signature')
  const other = path.join(work, 'other.pem')
  const k = spawnSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', other], { encoding: 'utf8' })
  expect(k.status, k.stderr).toBe(0)
  const good = readFileSync(published)
  const flipped = Buffer.from(good)
  flipped[Math.floor(flipped.length / 2)] ^= 1
  const cases: Array<[string, Buffer, string]> = [
    ['unsigned', unsigned(good), '安装包未签名'],
    ['signed by another key', readFileSync(signAs(good, path.join(work, 'other.run'), '9.9.9', other)), '安装包签名无效'],
    ['a flipped byte', flipped, '安装包签名无效'],
    ['a cut trailer', good.subarray(0, good.length - 20), '安装包签名无效'],
  ]
  const host = await hostInstaller(sandbox)
  try {
    const token = await sandbox.tokenFor('superadmin')
    const push = await sandbox.request('POST', '/api/desktop/superadmin/cloud-update/push', {
      token,
      body: { latest_version: '9.9.9', update_url: host.url, update_content: '外部下载地址', force_update: true, min_version: '' },
    })
    expect(push.status).toBe(200)
    const installed = currentVersion(home)
    const shell = await tenant.launch()
    await shell.waitForHash(/^#\/admin\/dashboard$/)
    await overlay(shell)
    const status = () => shell.eval<string>(`document.querySelector('.update-overlay .status-line.is-failed')?.textContent ?? ''`)
    for (const [i, [name, bytes, message]] of cases.entries()) {
      host.serve(bytes)
      await shell.click('.update-overlay button', i === 0 ? '一键升级' : '重试下载')
      await until(`${name}: fetched`, async () => host.requests() === i + 1)
      await until(`${name}: refused with ${message}`, async () => (await status()) === `下载失败：${message}`)
      await until(`${name}: the failure toast`, async () => (await shell.toastsShown('error')).find((t) => t.text === `软件内更新失败：${message}`))
      expect(readdirSync(path.join(tenant.dataHome, 'com.vantory.desktop', 'updates')), name).toEqual([])
      expect(tenant.exitCode(), name).toBeNull()
    }
    expect(currentVersion(home)).toBe(installed)
    expect(installedProcesses(home, buildVersion())).toEqual([])
    await shell.quit()
  } finally {
    await host.close()
  }
})
