// The real vantory-desktop binary, driven through WebKitWebDriver (Debian's webkit2gtk-driver)
// with selenium-webdriver's plain W3C client. One `ShellHost` is one per-user data folder and
// one WebKitWebDriver process whose environment the shell inherits; each `launch()` starts the
// program anew on that same folder, so a second launch is a restart as an operator sees it.
import { spawn, type ChildProcess } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { By, Capabilities, WebDriver, type WebElement } from 'selenium-webdriver'
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js'
import { buildDir } from './paths'
import type { Sandbox } from './sandbox'
import { TOAST_RECORDER, TOASTS_SHOWN, type ShownToast } from './toasts'

export const shellBinary = path.join(buildDir, 'src', 'vantory-desktop')
export const webDriverBinary = '/usr/bin/WebKitWebDriver'
// A session normally comes within seconds; the bound is for a program that never shows a window.
const SESSION_MS = 60000

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as { port: number }
      s.close(() => resolve(port))
    })
  })
}

/** True while process `pid` exists and has not yet been reaped as a zombie. */
function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z'
  } catch {
    return false
  }
}

export async function until<T>(what: string, probe: () => Promise<T | undefined | null | false>, ms = 30000): Promise<T> {
  const end = Date.now() + ms
  let last: unknown
  for (;;) {
    try {
      const v = await probe()
      if (v) return v
    } catch (e) {
      last = e
    }
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms${last ? ` (last error: ${String(last)})` : ''}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

export interface ShellHostOptions {
  sandbox: Sandbox
  /** put the program behind a small wrapper that records its exit code (see `exitCode()`) */
  recordExit?: boolean
  /** the program to start (default: the build's); e.g. an installed one */
  binary?: string
  /** more environment for the programs this host starts (e.g. VANTORY_SAVE_FILE_PATH) */
  env?: Record<string, string>
}

/** One running program under automation. */
export class Shell {
  constructor(
    readonly driver: WebDriver,
    private readonly host: ShellHost,
  ) {}

  /** Runs `body` in the page as an async script; it ends by calling done(value). */
  async run<T = any>(body: string, ...args: unknown[]): Promise<T> {
    return this.driver.executeAsyncScript<T>(`const done = arguments[arguments.length - 1];\n${body}`, ...args)
  }

  async eval<T = any>(expr: string): Promise<T> {
    return this.driver.executeScript<T>(`return (${expr})`)
  }

  /** Calls a bridge command: {ok, value} or {ok:false, error}. */
  async invoke(name: string, args: object = {}): Promise<{ ok: boolean; value?: any; error?: any }> {
    return this.run(
      'window.__VANTORY_SHELL__.invoke(arguments[0], arguments[1]).then(v => done({ok: true, value: v}), e => done({ok: false, error: e}))',
      name,
      args,
    )
  }

  hash(): Promise<string> {
    return this.eval('location.hash')
  }

  async waitForHash(re: RegExp, ms = 30000): Promise<string> {
    return until(`location.hash matching ${re}`, async () => {
      const h = await this.hash()
      return re.test(h) ? h : undefined
    }, ms)
  }

  /** The first element matching `css` whose text contains `text` (or any text), once it is displayed. */
  async find(css: string, text?: string, ms = 30000): Promise<WebElement> {
    return until(`${css}${text ? ` with "${text}"` : ''}`, async () => {
      for (const el of await this.driver.findElements(By.css(css))) {
        if (!(await el.isDisplayed())) continue
        if (text === undefined || (await el.getText()).includes(text)) return el
      }
      return undefined
    }, ms)
  }

  /**
   * Clicks the element once nothing covers its centre. A closing dialog's overlay fades out in a
   * moment; one that is still there after `settle` ms is a fault of the view, and the test fails
   * naming what covers the target instead of clicking on until it goes.
   */
  async click(css: string, text?: string, settle = 10000): Promise<void> {
    const what = `${css}${text ? ` with "${text}"` : ''}`
    let covering = ''
    const el = await until(`${what} uncovered`, async () => {
      // Found anew each round: the view may re-render the element while it waits.
      const found = await this.find(css, text)
      // Centred, so that a toast at the top of the window does not take the click.
      covering = await this.driver.executeScript<string>(
        `const el = arguments[0]; el.scrollIntoView({ block: 'center' })
        const r = el.getBoundingClientRect()
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
        if (!top || el.contains(top)) return ''
        return top.tagName.toLowerCase() + [...top.classList].map((c) => '.' + c).join('')`,
        found,
      )
      return covering === '' ? found : undefined
    }, settle).catch((e: Error) => {
      throw new Error(covering ? `${what} stays covered by ${covering}` : e.message)
    })
    await el.click()
  }

  /** Types into the input found by its placeholder, replacing what it held. */
  async type(placeholder: string, value: string): Promise<void> {
    const el = await this.find(`input[placeholder="${placeholder}"], textarea[placeholder="${placeholder}"]`)
    await el.clear()
    await el.sendKeys(value)
  }

  /** Every toast this page has shown since the program started (`launch` installs the recorder). */
  async toastsShown(kind?: string): Promise<ShownToast[]> {
    const all = await this.eval<ShownToast[]>(TOASTS_SHOWN)
    return kind ? all.filter((t) => t.kind === kind) : all
  }

  /** What the content policy refused in this page since `launch` (directive, address, sample). */
  async policyViolations(): Promise<string[]> {
    return this.eval<string[]>('window.__policyViolations ?? []')
  }

  async screenshot(file: string): Promise<void> {
    mkdirSync(path.dirname(file), { recursive: true })
    // The driver's picture is taken after the view's next drawing. The program draws without GPU
    // compositing, and a page at rest draws nothing, so the request would wait for ever: keep an
    // invisible (empty, transparent) element changing until the picture has been taken.
    await this.eval(`(() => {
      const d = document.createElement('div')
      d.dataset.e2eRepaint = ''
      d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none'
      document.body.append(d)
      window.__e2eRepaint = setInterval(() => { d.style.top = d.style.top === '0px' ? '1px' : '0px' }, 40)
      return 1
    })()`)
    try {
      writeFileSync(file, Buffer.from(await this.driver.takeScreenshot(), 'base64'))
    } finally {
      await this.eval(`(clearInterval(window.__e2eRepaint), document.querySelectorAll('[data-e2e-repaint]').forEach((e) => e.remove()), 1)`)
    }
  }

  async quit(): Promise<void> {
    await this.host.endSession(this)
  }
}

/** A WebKitWebDriver process and the per-user data folder of the programs it starts. */
export class ShellHost {
  readonly dir: string
  readonly dataHome: string
  /** every address the open-URL facility handed over, one per line */
  readonly openedFile: string
  readonly exitFile: string
  private readonly pidFile: string
  private proc: ChildProcess | null = null
  private port = 0
  private log = ''
  private current: Shell | null = null

  private constructor(private readonly opts: ShellHostOptions) {
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'vantory-shell-e2e-'))
    this.dataHome = path.join(this.dir, 'data')
    this.openedFile = path.join(this.dir, 'opened.txt')
    this.exitFile = path.join(this.dir, 'exit-code')
    this.pidFile = path.join(this.dir, 'program-pid')
    mkdirSync(this.dataHome)
  }

  static async start(opts: ShellHostOptions): Promise<ShellHost> {
    for (const [file, what] of [
      [shellBinary, 'build it first (scripts/build; VANTORY_BUILD_DIR selects the build folder)'],
      [webDriverBinary, 'install webkit2gtk-driver (scripts/setup)'],
    ]) {
      if (!existsSync(file)) throw new Error(`${file} is missing: ${what}`)
    }
    if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under xvfb-run (scripts/test does)')
    const host = new ShellHost(opts)
    await host.startDriver()
    return host
  }

  private async startDriver() {
    // A stand-in default handler: records what the open-URL facility hands over.
    const handler = path.join(this.dir, 'open-url-handler.sh')
    writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.openedFile}'\n`)
    chmodSync(handler, 0o755)
    this.port = await freePort()
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      XDG_DATA_HOME: this.dataHome,
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      NO_AT_BRIDGE: '1',
      VANTORY_OPEN_URL_HANDLER: handler,
      ...this.opts.env,
    }
    delete env.WAYLAND_DISPLAY
    // Its own process group, so that stopping it also stops the programs it started.
    this.proc = spawn(webDriverBinary, [`--port=${this.port}`], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] })
    this.proc.stdout!.on('data', (d) => (this.log += d))
    this.proc.stderr!.on('data', (d) => (this.log += d))
    await until('WebKitWebDriver ready', async () => {
      if (this.proc!.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${this.log}`)
      const r = await fetch(`http://127.0.0.1:${this.port}/status`)
      return ((await r.json()) as any)?.value?.ready === true
    })
  }

  /** What the driver and the programs it started printed. */
  output(): string {
    return this.log
  }

  /** The addresses the open-URL facility handed to the default handler so far. */
  opened(): string[] {
    return existsSync(this.openedFile) ? readFileSync(this.openedFile, 'utf8').split('\n').filter(Boolean) : []
  }

  /** With `recordExit`: the exit code of the last program once it has ended, else null. */
  exitCode(): number | null {
    return existsSync(this.exitFile) ? Number(readFileSync(this.exitFile, 'utf8').trim()) : null
  }

  /** Starts the program on this host's data folder and waits for the console's first view. */
  async launch(extraArgs: string[] = []): Promise<Shell> {
    if (this.current) await this.endSession(this.current)
    // WebKitWebDriver sometimes ends with the session it served; the data folder is what counts.
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) await this.startDriver()
    const program = this.opts.binary ?? shellBinary
    let binary = program
    if (this.opts.recordExit) {
      rmSync(this.exitFile, { force: true })
      rmSync(this.pidFile, { force: true })
      binary = path.join(this.dir, 'recording-shell.sh')
      // The program's own pid is kept: ending the session kills this wrapper, not the program.
      writeFileSync(binary, `#!/bin/sh\n'${program}' "$@" &\necho $! $$ > '${this.pidFile}'\nwait $!\necho $? > '${this.exitFile}'\n`)
      chmodSync(binary, 0o755)
    }
    const args = ['--automation', '--server-url', this.opts.sandbox.url, '--trust-cert', this.opts.sandbox.cert, ...extraArgs]
    const caps = new Capabilities()
    caps.set('webkitgtk:browserOptions', { binary, args })
    const executor = new Executor(new HttpClient(`http://127.0.0.1:${this.port}`))
    let driver: WebDriver
    // The driver waits for ever for a program that ended at start: with `recordExit` that end is
    // seen, and the test fails at once with what the program said.
    let watching = true
    const endedAtStart = new Promise<never>((_, reject) => {
      const look = () => {
        if (!watching) return
        const code = this.opts.recordExit ? this.exitCode() : null
        if (code !== null) reject(new Error(`the program ended at start with ${code}:\n${this.log}`))
        else setTimeout(look, 200)
      }
      look()
    })
    // Nor does it give up on a program that never shows a window: bounded here, and tried once
    // more on a new driver, with what the first one printed, so that a rare hang at start (seen
    // once in a loaded CI run, its cause not printed) is told and does not cost the whole test.
    const bounded = () =>
      new Promise<never>((_, reject) => setTimeout(() => reject(new Error(`no session within ${SESSION_MS / 1000} s`)), SESSION_MS).unref())
    try {
      try {
        driver = await Promise.race([WebDriver.createSession(executor, caps), endedAtStart, bounded()])
      } catch (e) {
        if (!String(e).includes('no session within')) throw e
        console.error(`launch: ${String(e)}; what the driver printed:\n${this.log.slice(-4000)}\nlaunch: trying once more`)
        await this.stopDriver()
        await this.startDriver()
        const again = new Executor(new HttpClient(`http://127.0.0.1:${this.port}`))
        driver = await Promise.race([WebDriver.createSession(again, caps), endedAtStart, bounded()])
      }
    } catch (e) {
      throw new Error(`no session: ${String(e)}\n${this.log}`)
    } finally {
      watching = false
    }
    // An embedded browser starts without a current window: select the first one.
    const handles = await driver.getAllWindowHandles()
    await driver.switchTo().window(handles[0])
    await driver.manage().setTimeouts({ script: 60000 })
    const shell = new Shell(driver, this)
    this.current = shell
    await until('the console marks its first view', () => shell.eval<boolean>(`document.documentElement.dataset.consoleReady === '1'`), 60000)
    // From here on every toast is kept (with those still on screen), so that checks for toasts
    // that did or did not show need not catch them while they last.
    await shell.eval(TOAST_RECORDER)
    await shell.eval(`(document.addEventListener('securitypolicyviolation', (e) =>
      (window.__policyViolations ??= []).push(e.effectiveDirective + ' ' + e.blockedURI + ' ' + (e.sample || ''))), 1)`)
    return shell
  }

  async endSession(shell: Shell): Promise<void> {
    if (this.current !== shell) return
    this.current = null
    try {
      await shell.driver.quit()
    } catch {
      /* the program may have ended by itself (an installer was started) */
    }
    // Behind the recording wrapper the driver's end of the session reaches only the wrapper: the
    // program is ended here, so that a restart is a restart (it holds the data folder's lock).
    const [pid, wrapper] = existsSync(this.pidFile) ? readFileSync(this.pidFile, 'utf8').trim().split(' ').map(Number) : []
    if (pid > 0 && alive(pid)) {
      try {
        process.kill(pid, 'SIGTERM')
      } catch {
        /* gone meanwhile */
      }
    }
    // The wrapper too, if it outlived the session: its late exit code must not pass for the next one's.
    if (pid > 0) await until('the previous program ended', async () => !alive(pid) && !alive(wrapper), 30000)
  }

  async stop(): Promise<void> {
    if (this.current) await this.endSession(this.current)
    await this.stopDriver()
    rmSync(this.dir, { recursive: true, force: true })
  }

  /** Ends the driver and every program it started (its process group). */
  private async stopDriver(): Promise<void> {
    const p = this.proc
    this.proc = null
    if (p?.pid && p.exitCode === null) {
      const ended = new Promise((r) => p.once('exit', r))
      try {
        process.kill(-p.pid, 'SIGTERM')
      } catch {
        /* already gone */
      }
      const timer = setTimeout(() => {
        try {
          process.kill(-p.pid!, 'SIGKILL')
        } catch {
          /* already gone */
        }
      }, 5000)
      await ended
      clearTimeout(timer)
    }
  }
}
