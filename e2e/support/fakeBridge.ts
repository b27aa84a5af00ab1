// A stand-in for the shell's bridge global, installed before any page script, for tests that need
// shell behaviour in plain Chromium (version, protection, update download and install).
import type { Page } from '@playwright/test'

export interface FakeBridgeConfig {
  /** answer of get_app_version; absent: the command is refused */
  version?: string
  /** protect_text / unprotect_text with a reversible stand-in (marker kept as the shell writes it) */
  protect?: boolean
  download?: {
    /** payloads of update://progress sent, one every 30 ms, before the answer */
    progress?: Record<string, number>[]
    /** installer path answered */
    path?: string
    /** error string the command rejects with instead */
    error?: string
    /** when true the command waits for window.__fakeShell.finish({path} | {error}) */
    manual?: boolean
  }
  /** error string install_update rejects with; absent: it succeeds */
  installError?: string
  /** answer of get_update_mode ('package': a program of the system's package); absent: refused */
  updateMode?: 'installer' | 'package'
}

export interface FakeShellCall {
  name: string
  args: Record<string, unknown>
}

declare global {
  interface Window {
    __VANTORY_SHELL__?: {
      invoke(name: string, args?: Record<string, unknown>): Promise<unknown>
      listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void>
    }
    __fakeShell?: {
      calls: FakeShellCall[]
      emit(event: string, payload: unknown): void
      finish(outcome: { path?: string; error?: string }): void
    }
  }
}

export async function installFakeBridge(page: Page, config: FakeBridgeConfig): Promise<void> {
  await page.addInitScript((cfg: FakeBridgeConfig) => {
    const listeners = new Map<string, Set<(e: { payload: unknown }) => void>>()
    const calls: FakeShellCall[] = []
    let pending: ((o: { path?: string; error?: string }) => void) | null = null
    const emit = (event: string, payload: unknown) => {
      for (const h of Array.from(listeners.get(event) ?? [])) h({ payload })
    }
    const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
    const MARK = 'vantory-protected:v1:'

    const commands: Record<string, (a: Record<string, unknown>) => Promise<unknown>> = {
      async get_app_version() {
        if (cfg.version === undefined) throw '命令被拒绝：get_app_version'
        return cfg.version
      },
      async protect_text(a) {
        if (!cfg.protect) throw '命令被拒绝：protect_text'
        return MARK + btoa(encodeURIComponent(String(a.text)))
      },
      async unprotect_text(a) {
        if (!cfg.protect) throw '命令被拒绝：unprotect_text'
        const t = String(a.text)
        if (!t.startsWith(MARK)) throw '文本未受保护'
        try {
          return decodeURIComponent(atob(t.slice(MARK.length)))
        } catch {
          throw '无法解除保护：该数据属于其他用户或其他设备'
        }
      },
      async set_window_theme() {
        return null
      },
      async open_url() {
        return null
      },
      async download_update() {
        const d = cfg.download ?? {}
        if (d.manual) {
          const outcome = await new Promise<{ path?: string; error?: string }>((r) => (pending = r))
          if (outcome.error) throw outcome.error
          return outcome.path
        }
        for (const p of d.progress ?? []) {
          await sleep(30)
          emit('update://progress', p)
        }
        if (d.error) throw d.error
        return d.path ?? '/tmp/VantoryDesktop_setup_1.exe'
      },
      async install_update() {
        if (cfg.installError) throw cfg.installError
        return null
      },
      async get_update_mode() {
        if (cfg.updateMode === undefined) throw '命令被拒绝：get_update_mode'
        return cfg.updateMode
      },
    }

    window.__VANTORY_SHELL__ = {
      async invoke(name: string, args?: Record<string, unknown>) {
        const a = args ?? {}
        calls.push({ name, args: a })
        const cmd = commands[name]
        if (!cmd) throw `未知命令：${name}`
        return cmd(a)
      },
      async listen(event: string, handler: (e: { payload: unknown }) => void) {
        let set = listeners.get(event)
        if (!set) listeners.set(event, (set = new Set()))
        set.add(handler)
        return () => {
          set!.delete(handler)
        }
      },
    }
    window.__fakeShell = {
      calls,
      emit,
      finish(o) {
        pending?.(o)
        pending = null
      },
    }
  }, config)
}

/** The calls the page made to the fake shell, optionally of one command. */
export async function shellCalls(page: Page, name?: string): Promise<FakeShellCall[]> {
  const calls = await page.evaluate(() => window.__fakeShell?.calls ?? [])
  return name ? calls.filter((c) => c.name === name) : calls
}
