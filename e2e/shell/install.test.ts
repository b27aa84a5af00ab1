// Installing and updating like an operator: the build's installer (say 5.2.3) into a home of the
// test's own; a next-version (5.2.4) installer that fails halfway leaves 5.2.3 current and
// runnable; then the real 5.2.4 installer, published by the superadmin, is downloaded and started
// by the installed 5.2.3 program, waits for it to exit, switches `current` and starts 5.2.4, which
// opens with the operator's settings and session as they were.
//
// It needs a second build (the next patch version, in a folder of its own below the build folder; ccache
// makes it cheap after the first time): CI runs it, a developer's tree when VANTORY_E2E_UPDATE=1.
import { test, expect } from '@playwright/test'
import { spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { appVersion, buildDir, repoRoot } from '../support/paths'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost, until } from '../support/shell'
import { signIn } from '../support/shellConsole'
import { currentVersion, installedBinary, installedProcesses, optDir, runFile, runInstaller, stopInstalled } from '../support/install'

test.describe.configure({ mode: 'serial', timeout: 40 * 60000 })
// The build's own version, and the one its second package carries: the next patch.
const current = appVersion
const next = current.replace(/\d+$/, (patch) => String(Number(patch) + 1))
test.skip(!process.env.CI && !process.env.VANTORY_E2E_UPDATE, `set VANTORY_E2E_UPDATE=1 to build the ${next} package and run the update (CI runs it)`)

const nextBuild = path.join(buildDir, `version-${next}`)
let sandbox: Sandbox
let host: ShellHost
let work: string
let home: string

test.beforeAll(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'vantory-install-e2e-'))
  home = path.join(work, 'home')
  mkdirSync(home)
  sandbox = await startSandbox([])
  host = await ShellHost.start({ sandbox, recordExit: true, env: { HOME: home }, binary: installedBinary(home) })
})

test.afterAll(async () => {
  if (home) stopInstalled(home)
  await host?.stop()
  await sandbox?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

test(`the second package: version ${next}, built with the build option`, async () => {
  const r = spawnSync(path.join(repoRoot, 'scripts', 'package'), [], {
    env: { ...process.env, VANTORY_BUILD_DIR: nextBuild, VANTORY_VERSION: next, VANTORY_PACKAGE_LINTIAN: '0' },
    encoding: 'utf8',
    timeout: 35 * 60000,
  })
  expect(r.status, `${r.stdout}\n${r.stderr}`).toBe(0)
  expect(path.basename(runFile(nextBuild))).toBe(`vantory-desktop-${next}-linux-x86_64.run`)
})

test(`${current} installs by hand into the home, and a ${next} installer that fails halfway changes nothing`, async () => {
  const first = runInstaller(runFile(), home, host.dataHome)
  expect(first.status, first.output).toBe(0)
  expect(first.output).toContain(`installed Vantory Desktop ${current}`)
  expect(currentVersion(home)).toBe(current)

  // The next package with one icon missing: the installer fails after switching `current`.
  const broken = path.join(work, 'broken')
  const x = spawnSync(runFile(nextBuild), ['--noexec', '--target', broken], { encoding: 'utf8' })
  expect(x.status, x.stderr).toBe(0)
  rmSync(path.join(broken, 'share', 'icons', 'hicolor', '256x256'), { recursive: true })
  const brokenRun = path.join(work, `vantory-desktop-${next}-linux-x86_64.run`)
  const m = spawnSync('makeself', ['--quiet', '--nox11', broken, brokenRun, 'broken', './install.sh'], { encoding: 'utf8' })
  expect(m.status, m.stderr).toBe(0)
  const failed = runInstaller(brokenRun, home, host.dataHome)
  expect(failed.status, failed.output).not.toBe(0)
  expect(failed.output).toContain(`rolled back to ${current}`)
  expect(currentVersion(home)).toBe(current)
  expect(existsSync(path.join(optDir(home), next))).toBe(false)
  const runs = spawnSync(installedBinary(home), ['--version'], { encoding: 'utf8' })
  expect(runs.stdout.trim()).toBe(`vantory-desktop ${current}`)
})

test(`the installed ${current} program updates itself to ${next} and ${next} opens signed in`, async () => {
  let shell = await host.launch()
  await signIn(shell, 'tenant_a')
  expect(await shell.invoke('get_app_version')).toEqual({ ok: true, value: current })

  // The superadmin publishes the real next installer; its version comes from the file name.
  const token = await sandbox.tokenFor('superadmin')
  const run = runFile(nextBuild)
  const up = await sandbox.request('POST', '/api/desktop/superadmin/cloud-update/upload', {
    token,
    form: { files: { upload_file: { name: path.basename(run), content: readFileSync(run) } } },
  })
  expect(up.status, JSON.stringify(up.body)).toBe(200)
  expect(up.body.detected_version).toBe(next)
  const push = await sandbox.request('POST', '/api/desktop/superadmin/cloud-update/push', {
    token,
    body: { latest_version: next, update_url: up.body.url, update_content: '端到端更新', force_update: true, min_version: '' },
  })
  expect(push.status).toBe(200)

  // The next start checks for updates: the forced prompt, one click, and the program is gone.
  shell = await host.launch()
  await shell.waitForHash(/^#\/admin\/dashboard$/)
  await shell.click('.update-overlay button', '一键升级')
  await until(`the ${current} program ended`, async () => host.exitCode() !== null, 120000)
  expect(host.exitCode()).toBe(0)
  // The installer writes to the output it inherited from the program: what it said tells why.
  await until(`current is ${next}`, async () => currentVersion(home) === next, 90000).catch((e) => {
    throw new Error(`${e}\n${host.output().slice(-4000)}`)
  })
  const started = await until(`the installer started ${next}`, async () => installedProcesses(home, next)[0], 60000)
  expect(started.dataHome).toBe(host.dataHome)
  expect(existsSync(path.join(optDir(home), current))).toBe(true) // kept for a rollback
  stopInstalled(home)
  await until(`the started ${next} ended`, async () => installedProcesses(home, next).length === 0, 60000)

  // The next version under automation on the same data folder: its version, and still signed in.
  shell = await host.launch()
  expect(await shell.invoke('get_app_version')).toEqual({ ok: true, value: next })
  await shell.waitForHash(/^#\/admin\/dashboard$/)
  await shell.find('.layout .sidebar')
  expect(await shell.eval<string>(`localStorage.getItem('vantory_username')`)).toBe('tenant_a')
  await shell.quit()
})
