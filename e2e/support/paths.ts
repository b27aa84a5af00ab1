import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

/** The repository's top folder. */
export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')

/** The build folder the scripts use ($VANTORY_BUILD_DIR, default build/ at the top). */
export const buildDir = process.env.VANTORY_BUILD_DIR || path.join(repoRoot, 'build')

/**
 * The console's production build, made by scripts/build (the CMake build runs `vite build`).
 * VANTORY_CONSOLE_DIST points at another copy, e.g. one that a parallel build cannot replace
 * while the tests run.
 */
export const consoleDist = process.env.VANTORY_CONSOLE_DIST || path.join(repoRoot, 'console', 'dist')

/**
 * The program's version as the build gives it to the shell and the console: the build folder's
 * VANTORY_VERSION, or the project's default when the folder has not been configured yet.
 */
export const appVersion = (() => {
  const cache = path.join(buildDir, 'CMakeCache.txt')
  let m: RegExpExecArray | null = null
  try {
    m = /^VANTORY_VERSION:STRING=(\d+\.\d+\.\d+)$/m.exec(readFileSync(cache, 'utf8'))
  } catch {
    m = null
  }
  m ??= /^set\(VANTORY_VERSION "(\d+\.\d+\.\d+)"/m.exec(readFileSync(path.join(repoRoot, 'CMakeLists.txt'), 'utf8'))
  if (!m) throw new Error('no VANTORY_VERSION in the build folder or CMakeLists.txt')
  return m[1]
})()

export const sandboxBinary = path.join(buildDir, 'server', 'vantory-sandbox')

/**
 * The Content-Security-Policy the shell sends with every asset (src/lib/content_policy.txt, one
 * directive a line, joined as the shell joins them), so that the browser tests run the console
 * under the same policy.
 */
export const contentPolicy = readFileSync(path.join(repoRoot, 'src', 'lib', 'content_policy.txt'), 'utf8')
  .split('\n')
  .map((l) => l.trim())
  .filter(Boolean)
  .join(' ')
