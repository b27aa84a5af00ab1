// Helpers shared by the benchmarks: paths, a private X display, process trees and timing.
import { spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
export const build = process.env.VANTORY_BUILD_DIR || path.join(top, 'build')
export const shellBinary = path.join(build, 'src', 'vantory-desktop')
export const baselineBinary = path.join(build, 'bench', 'shell', 'bench_baseline')

export function requireBuilt() {
  for (const f of [shellBinary, baselineBinary]) {
    if (!fs.existsSync(f)) {
      console.error(`missing ${f}: run scripts/build first (VANTORY_BUILD_DIR=${build})`)
      process.exit(1)
    }
  }
}

// Web processes may still be writing their caches for a moment after the program ended.
export function rmQuietly(p) {
  try {
    fs.rmSync(p, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 })
  } catch {
    // left in the temporary folder
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
export const tmpDir = (name) => fs.mkdtempSync(path.join(os.tmpdir(), `vantory-bench-${name}-`))

// A display of our own, so that measurements do not share an X server with anything else.
export async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  const number = await new Promise((resolve, reject) => {
    let text = ''
    xvfb.stdio[3].on('data', (d) => {
      text += d
      if (text.includes('\n')) resolve(text.trim())
    })
    xvfb.on('exit', () => reject(new Error('Xvfb did not start')))
  })
  return { display: `:${number}`, stop: () => xvfb.kill('SIGTERM') }
}

function children() {
  const map = new Map()
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const ppid = Number(/PPid:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1])
      if (!map.has(ppid)) map.set(ppid, [])
      map.get(ppid).push(Number(pid))
    } catch {
      // the process ended while we looked
    }
  }
  return map
}

function tree(root) {
  const map = children()
  const all = [root]
  for (let i = 0; i < all.length; i++) all.push(...(map.get(all[i]) || []))
  return all
}

// The processes under `root` (itself included), with their command names.
export function processTree(root) {
  return tree(root).map((pid) => {
    try {
      return { pid, name: fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() }
    } catch {
      return null
    }
  }).filter(Boolean)
}

export function residentKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))
    return m ? Number(m[1]) : null
  } catch {
    return null
  }
}

function hwmKiB(pid) {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))
    return m ? Number(m[1]) : 0
  } catch {
    return null
  }
}

// Runs `binary args` with --screenshot into a fresh file and measures: milliseconds from exec to
// the PNG being complete, and the peak resident memory of the process and all its descendants
// (each process's VmHWM, last seen before it ended, summed).
export async function timedRun(binary, args, env) {
  const dir = tmpDir('run')
  const shot = path.join(dir, 'shot.png')
  const started = process.hrtime.bigint()
  const child = spawn(binary, [...args, '--screenshot', shot], {
    env: { ...process.env, ...env, XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache') },
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  const peaks = new Map()
  let exited = null
  child.on('exit', (code) => (exited = code))
  let shownMs = null
  while (exited === null) {
    for (const pid of tree(child.pid)) {
      const v = hwmKiB(pid)
      if (v !== null) peaks.set(pid, Math.max(peaks.get(pid) || 0, v))
    }
    if (shownMs === null && fs.existsSync(shot)) shownMs = Number(process.hrtime.bigint() - started) / 1e6
    await sleep(5)
  }
  // The PNG is written before exit; a poll may have missed the moment by at most one interval.
  if (shownMs === null && fs.existsSync(shot)) shownMs = Number(process.hrtime.bigint() - started) / 1e6
  rmQuietly(dir)
  if (exited !== 0 || shownMs === null) throw new Error(`${path.basename(binary)} exited ${exited} without a screenshot`)
  const peakKiB = [...peaks.values()].reduce((a, b) => a + b, 0)
  return { ms: shownMs, peakMiB: peakKiB / 1024, processes: peaks.size }
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

export function strippedSize(binary) {
  const out = path.join(tmpDir('strip'), path.basename(binary))
  const r = spawnSync('strip', ['-o', out, binary])
  if (r.status !== 0) throw new Error(`strip failed: ${r.stderr}`)
  const size = fs.statSync(out).size
  rmQuietly(path.dirname(out))
  return size
}

export async function freePort() {
  const net = await import('node:net')
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// The sandbox management server on a fresh data folder (seeded with the demo accounts).
export async function startSandbox() {
  const binary = path.join(build, 'server', 'vantory-sandbox')
  if (!fs.existsSync(binary)) {
    console.error(`missing ${binary}: run scripts/build first (VANTORY_BUILD_DIR=${build})`)
    process.exit(1)
  }
  const dir = tmpDir('sandbox')
  const ready = path.join(dir, 'ready.json')
  const proc = spawn(binary, ['--data', dir, '--port', '0', '--ready-file', ready], { stdio: 'ignore' })
  for (let i = 0; i < 600 && !fs.existsSync(ready); i++) {
    if (proc.exitCode !== null) throw new Error(`vantory-sandbox ended (${proc.exitCode})`)
    await sleep(50)
  }
  const { url, cert } = JSON.parse(fs.readFileSync(ready, 'utf8'))
  return {
    url,
    cert,
    stop: async () => {
      const ended = new Promise((r) => proc.once('exit', r))
      proc.kill('SIGTERM')
      await ended
      rmQuietly(dir)
    },
  }
}

// The real shell under WebKitWebDriver (plain W3C calls), on its own display and data folder.
// `run(script, ...args)` runs a script in the page; `runAsync` one that ends by calling the
// callback passed as its last argument.
export async function shellSession(args = [], { display } = {}) {
  const own = display ? null : await startDisplay()
  const dir = tmpDir('session')
  const port = await freePort()
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: {
      ...process.env, DISPLAY: display || own.display, WAYLAND_DISPLAY: '', NO_AT_BRIDGE: '1',
      XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache'),
    },
    stdio: 'ignore',
  })
  const base = `http://127.0.0.1:${port}`
  const call = async (method, p, body) => {
    const r = await fetch(base + p, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) })
    const v = (await r.json()).value
    if (v && v.error) throw new Error(`${method} ${p}: ${v.error}: ${v.message}`)
    return v
  }
  for (let i = 0; i < 200; i++) {
    try { if ((await call('GET', '/status')).ready) break } catch { /* not up yet */ }
    await sleep(50)
  }
  const requested = Date.now()
  const session = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: shellBinary, args: ['--automation', ...args] } } },
  })
  const s = `/session/${session.sessionId}`
  const [handle] = await call('GET', `${s}/window/handles`)
  await call('POST', `${s}/window`, { handle })
  await call('POST', `${s}/timeouts`, { script: 120000 })
  const run = (script, ...a) => call('POST', `${s}/execute/sync`, { script, args: a })
  const runAsync = (script, ...a) => call('POST', `${s}/execute/async`, { script, args: a })
  const waitFor = async (what, expr, ms = 30000) => {
    const end = Date.now() + ms
    while (!(await run(`return !!(${expr})`))) {
      if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`)
      await sleep(50)
    }
  }
  const close = async () => {
    try { await call('DELETE', s) } catch { /* the program may be gone */ }
    driver.kill('SIGTERM')
    own?.stop()
    rmQuietly(dir)
  }
  const screenshot = async () => Buffer.from(await call('GET', `${s}/screenshot`), 'base64')
  return { run, runAsync, waitFor, screenshot, close, driverPid: driver.pid, requested }
}

// Waits for the login view, signs in as `username` (a demo account) and waits for the dashboard;
// answers the labels of the menu.
export async function signIn(shell, username) {
  await shell.waitFor('the login view', "document.documentElement.dataset.consoleReady === '1' && location.hash === '#/login'", 60000)
  await shell.run(`
    const set = (ph, v) => { const e = document.querySelector('input[placeholder="' + ph + '"]'); e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })) }
    set('输入用户名', arguments[0]); set('输入密码', arguments[1])
    document.querySelector('button[aria-label="登 录"]').click()`, username, process.env.VANTORY_DEMO_PASSWORD || 'vantory123')
  await shell.waitFor('the dashboard', "location.hash === '#/admin/dashboard' && document.querySelector('.layout .sidebar')")
  await sleep(500)
  return shell.run(`return [...document.querySelectorAll('nav.menu .menu-item .menu-label')].map(e => e.textContent.trim())`)
}

export const signInAsSuperadmin = (shell) => signIn(shell, 'superadmin')

// Installed in the page once: `window.__bench.openView(label)` clicks the menu item and watches
// every frame until the view shows its data; answers { ms, settledMs } or { error }.
const PAGE_BENCH = `
if (!window.__bench) window.__bench = (() => {
  const st = { pending: 0, open: new Set() }
  const open = XMLHttpRequest.prototype.open
  XMLHttpRequest.prototype.open = function (m, u, ...a) { this.__benchUrl = m + ' ' + u; return open.call(this, m, u, ...a) }
  const send = XMLHttpRequest.prototype.send
  XMLHttpRequest.prototype.send = function (...a) {
    st.pending++
    st.open.add(this.__benchUrl)
    this.addEventListener('loadend', () => { st.pending--; st.open.delete(this.__benchUrl) }, { once: true })
    return send.apply(this, a)
  }
  const f = window.fetch
  window.fetch = function (...a) {
    st.pending++
    return f.apply(this, a).finally(() => st.pending--)
  }
  const openView = (label) => new Promise((done) => {
    const item = [...document.querySelectorAll('nav.menu .menu-item')].find(e => e.querySelector('.menu-label')?.textContent.trim() === label)
    if (!item) return done({ error: 'no menu item' })
    item.scrollIntoView({ block: 'nearest' })
    document.querySelectorAll('.content .view-host').forEach(h => h.dataset.benchLeaving = '1')
    const shown = () => {
      if (document.querySelector('.crumb-current')?.textContent.trim() !== label) return false
      const hosts = document.querySelectorAll('.content .view-host')
      if (hosts.length !== 1 || hosts[0].dataset.benchLeaving || !hosts[0].children.length || st.pending) return false
      return ![...document.querySelectorAll('.content .el-loading-mask, .content .el-skeleton, .content .is-loading')]
        .some(e => e.getBoundingClientRect().width > 0 && getComputedStyle(e).display !== 'none')
    }
    const settled = () => document.querySelector('.content').getAnimations({ subtree: true })
      .every(a => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity)
    let first = null, held = false
    const t0 = performance.now()
    item.click()
    const frame = () => {
      const now = performance.now()
      if (now - t0 > 60000) {
        const hosts = document.querySelectorAll('.content .view-host')
        return done({ error: 'not shown within 60 s: ' + JSON.stringify({
          crumb: document.querySelector('.crumb-current')?.textContent.trim(), hosts: hosts.length,
          leaving: !!hosts[0]?.dataset.benchLeaving, pending: [...st.open],
          busy: [...document.querySelectorAll('.content .el-loading-mask, .content .el-skeleton, .content .is-loading')].map(e => e.className),
        }) })
      }
      // Shown once it has held for a frame; a view that polls or keeps something moving (a progress
      // bar, a spinner) is then given 1.5 s to settle.
      if (!held) {
        if (!shown()) first = null
        else if (first === null) first = now
        else held = true
      }
      if (held && settled()) return done({ ms: first - t0, settledMs: now - t0 })
      if (held && now - first > 1500) return done({ ms: first - t0, settledMs: null })
      requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)
  })
  return { openView }
})()
`

// Opens the menu view `label` and answers { ms, settledMs }: from the click to the view shown with
// its data, and to its enter transition over (null when it kept moving).
export async function openView(shell, label) {
  const m = await shell.runAsync(`${PAGE_BENCH}
    const [label, done] = arguments
    window.__bench.openView(label).then(done)`, label)
  if (m.error) throw new Error(`${label}: ${m.error}`)
  return m
}

// Opens every view of `labels` in turn from inside the page, `pauseMs` after each has shown its
// data, in one call to the driver: a long walk then measures the console, not the driver's own
// memory for hundreds of calls.
export async function walkViews(shell, labels, pauseMs) {
  const m = await shell.runAsync(`${PAGE_BENCH}
    const [labels, pauseMs, done] = arguments
    ;(async () => {
      for (const label of labels) {
        const r = await window.__bench.openView(label)
        if (r.error) return { error: label + ': ' + r.error }
        await new Promise((t) => setTimeout(t, pauseMs))
      }
      return {}
    })().then(done)`, labels, pauseMs)
  if (m.error) throw new Error(m.error)
}

// Plain HTTPS requests with JSON bodies to the sandbox at `url`, trusting its certificate `cert`
// and keeping the connection; an answer outside 2xx throws with its text.
export function sandboxApi(url, cert) {
  const agent = new https.Agent({ keepAlive: true, ca: fs.readFileSync(cert) })
  return (method, p, { body, token } = {}) =>
    new Promise((resolve, reject) => {
      const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body))
      const headers = payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {}
      if (token) headers.Authorization = `Bearer ${token}`
      const req = https.request(new URL(p, url), { method, headers, agent }, (res) => {
        const chunks = []
        res.on('data', (c) => chunks.push(c))
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8')
          if (res.statusCode < 200 || res.statusCode > 299) return reject(new Error(`${method} ${p}: ${res.statusCode} ${text}`))
          resolve(JSON.parse(text))
        })
      })
      req.on('error', reject)
      req.end(payload)
    })
}
