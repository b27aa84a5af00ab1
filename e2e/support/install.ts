// The per-user installer (.run) that scripts/package makes: installing it into a home of a
// test's own, and what an installation looks like from outside.
import { spawnSync } from 'node:child_process'
import { existsSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { buildDir } from './paths'

export const packagesDir = (build = buildDir) => path.join(build, 'packages')

/** The .run that scripts/package wrote for the build at `build`. */
export function runFile(build = buildDir): string {
  const dir = packagesDir(build)
  const found = existsSync(dir) ? readdirSync(dir).filter((f) => /^vantory-desktop-.+-linux-x86_64\.run$/.test(f)) : []
  if (found.length !== 1) throw new Error(`no single installer in ${dir} (run scripts/package after scripts/build)`)
  return path.join(dir, found[0])
}

export const optDir = (home: string) => path.join(home, '.local', 'opt', 'vantory-desktop')
export const installedBinary = (home: string, version = 'current') => path.join(optDir(home), version, 'bin', 'vantory-desktop')

/** The version `current` points at, or null. */
export function currentVersion(home: string): string | null {
  try {
    return readlinkSync(path.join(optDir(home), 'current'))
  } catch {
    return null
  }
}

/** Runs an installer by hand (no display: it does not start the program) for `home`. */
export function runInstaller(run: string, home: string, dataHome: string, args: string[] = []): { status: number | null; output: string } {
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, XDG_DATA_HOME: dataHome }
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  const r = spawnSync(run, args, { env, encoding: 'utf8', timeout: 120000 })
  return { status: r.status, output: `${r.stdout ?? ''}${r.stderr ?? ''}` }
}

/** Processes running the installed program of `version` for `home`, with their XDG_DATA_HOME. */
export function installedProcesses(home: string, version: string): Array<{ pid: number; dataHome: string | undefined }> {
  const exe = installedBinary(home, version)
  const out: Array<{ pid: number; dataHome: string | undefined }> = []
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      if (readlinkSync(`/proc/${d}/exe`) !== exe) continue
      const env = readFileSync(`/proc/${d}/environ`, 'utf8').split('\0')
      out.push({ pid: Number(d), dataHome: env.find((e) => e.startsWith('XDG_DATA_HOME='))?.slice('XDG_DATA_HOME='.length) })
    } catch {
      /* ended, or not ours to read */
    }
  }
  return out
}

/** Ends the programs an installer started (each in a session of its own). */
export function stopInstalled(home: string): void {
  for (const v of existsSync(optDir(home)) ? readdirSync(optDir(home)) : []) {
    for (const p of installedProcesses(home, v)) {
      try {
        process.kill(-p.pid, 'SIGTERM')
      } catch {
        try {
          process.kill(p.pid, 'SIGTERM')
        } catch {
          /* gone */
        }
      }
    }
  }
}

/** The program of the build at `build`. */
export const builtBinary = (build = buildDir) => path.join(build, 'src', 'vantory-desktop')

/** True when the build carries a publisher's key (its --version does not say "(unsigned updates)"). */
export function buildIsSigned(build = buildDir): boolean {
  const r = spawnSync(builtBinary(build), ['--version'], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`${builtBinary(build)} --version: ${r.stderr}`)
  return !r.stdout.includes('(unsigned updates)')
}

/** The private key the build's packages are signed with: scripts/test's throwaway one, or the caller's. */
export function signingKey(build = buildDir): string {
  const key = process.env.VANTORY_SIGNING_KEY || path.join(build, 'test-signing', 'signing.pem')
  if (!existsSync(key)) throw new Error(`no signing key at ${key} (scripts/test makes one; or set VANTORY_SIGNING_KEY)`)
  return key
}

const TRAILER = 128
const MARKER = Buffer.from('VantorySignature')

/** The installer's bytes without its signature trailer, when it has one. */
export function unsigned(file: Buffer): Buffer {
  const at = file.length - TRAILER
  return at >= 0 && file.subarray(at, at + MARKER.length).equals(MARKER) ? file.subarray(0, at) : file
}

/** Writes `bytes` (any trailer removed) to `out`, signed by `key` for `version` with the build's own signing tool. */
export function signAs(bytes: Buffer, out: string, version: string, key: string): string {
  writeFileSync(out, unsigned(bytes), { mode: 0o755 })
  const r = spawnSync(path.join(buildDir, 'tools', 'sign_installer'), [key, version, out], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`sign_installer: ${r.stderr}`)
  return out
}
