// `scripts/run` on a machine without a display: it sets up, builds (nothing to do after
// scripts/build), starts the sandbox and a virtual display, and writes its screenshot of the
// console. Run against the build under test, with a data folder of its own.
import { test, expect } from '@playwright/test'
import { spawn } from 'node:child_process'
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { buildDir, repoRoot } from '../support/paths'

test('scripts/run without a display writes a screenshot of the console', async () => {
  // scripts/run builds first: right after scripts/build (as in CI) that is a no-op, but on a tree
  // that changed since, it would relink the binaries and rewrite console/dist under the other
  // suites' feet. A dry run cannot tell (CMake's glob check always asks for a re-run), so on a
  // developer's machine this runs only when asked for.
  test.skip(!process.env.CI && !process.env.VANTORY_E2E_SCRIPTS_RUN, 'set VANTORY_E2E_SCRIPTS_RUN=1 right after scripts/build (CI runs it)')
  test.setTimeout(10 * 60000)
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vantory-run-e2e-'))
  try {
    const shot = path.join(dir, 'shot.png')
    const env: NodeJS.ProcessEnv = { ...process.env, VANTORY_BUILD_DIR: buildDir, VANTORY_RUN_DATA: path.join(dir, 'data'), VANTORY_SCREENSHOT: shot }
    delete env.DISPLAY
    delete env.WAYLAND_DISPLAY
    const proc = spawn(path.join(repoRoot, 'scripts', 'run'), [], { env, cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    proc.stdout.on('data', (d) => (out += d))
    proc.stderr.on('data', (d) => (out += d))
    const code = await new Promise<number | null>((r) => proc.on('exit', (c) => r(c)))
    expect(code, out).toBe(0)
    expect(out).toContain(`Screenshot written: ${shot}`)
    const png = readFileSync(shot)
    expect(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))).toBe(true)
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([1200, 800])
    mkdirSync('screenshots', { recursive: true })
    copyFileSync(shot, 'screenshots/shell-scripts-run.png')
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
