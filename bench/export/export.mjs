// Export of 100 000 cards in the real program: the sandbox holds them, the shell runs under
// WebKitWebDriver on a display of its own, and the cards view's "导出" (CSV) is pressed. Printed:
// the time from the press to the file written, the web process's resident memory before (the
// view's own) and its peak during the export, and, last, the ratio of the export's time to a
// baseline measured in the same run: the same pages fetched by this script straight from the
// sandbox. BENCH_CARDS sets the number of cards (default 100000).
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { build, rmQuietly, sandboxApi, shellBinary, sleep, startDisplay, tmpDir } from '../shell/lib.mjs'

const CARDS = Number(process.env.BENCH_CARDS || 100000)
const sandboxBinary = path.join(build, 'server', 'vantory-sandbox')
for (const f of [shellBinary, sandboxBinary, '/usr/bin/WebKitWebDriver']) {
  if (!fs.existsSync(f)) {
    console.error(`missing ${f}: run scripts/build (and scripts/setup) first`)
    process.exit(1)
  }
}

const work = tmpDir('export')
const children = []
process.on('exit', () => {
  for (const c of children) {
    try {
      process.kill(-c.pid, 'SIGKILL')
    } catch {
      /* gone */
    }
  }
  rmQuietly(work)
})

async function until(what, probe, ms = 60000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await probe().catch(() => undefined)
    if (v) return v
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`)
    await sleep(50)
  }
}

// --- the sandbox with CARDS cards for tenant_a ---------------------------------------------
const ready = path.join(work, 'ready.json')
const sandbox = spawn(sandboxBinary, ['--data', path.join(work, 'sandbox'), '--port', '0', '--ready-file', ready], {
  stdio: 'ignore',
  detached: true,
})
children.push(sandbox)
const { url, cert } = await until('sandbox ready', async () => fs.existsSync(ready) && JSON.parse(fs.readFileSync(ready, 'utf8')))
const api = sandboxApi(url, cert)

const login = await api('POST', '/api/packer_login', { body: { username: 'tenant_a', password: 'vantory123' } })
const token = login.token ?? login.access_token
const software = await api('GET', '/api/desktop/software', { token })
const before = (await api('GET', '/api/desktop/cards?page=1&page_size=1', { token })).total
for (let made = before; made < CARDS; ) {
  const count = Math.min(500, CARDS - made)
  await api('POST', '/api/desktop/cards/batch', { token, body: { software_id: software[0].id, count, duration_unit: 'day', duration_value: 30 } })
  made += count
}
const total = (await api('GET', '/api/desktop/cards?page=1&page_size=1', { token })).total
console.log(`cards in the sandbox: ${total}`)

// --- baseline: the same pages fetched by this script -----------------------------------------
let t0 = performance.now()
for (let page = 1, got = 0; got < total; page++) {
  const r = await api('GET', `/api/desktop/cards?page=${page}&page_size=500`, { token })
  if (r.items.length === 0) break
  got += r.items.length
}
const baselineMs = performance.now() - t0

// --- the real program ---------------------------------------------------------------------
const display = await startDisplay()
process.on('exit', () => display.stop())
const port = 4444 + Math.floor(Math.random() * 1000)
const saved = path.join(work, 'export.csv')
const driverProc = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], {
  env: {
    ...process.env,
    DISPLAY: display.display,
    WAYLAND_DISPLAY: '',
    XDG_DATA_HOME: path.join(work, 'data'),
    XDG_CACHE_HOME: path.join(work, 'cache'),
    NO_AT_BRIDGE: '1',
    VANTORY_SAVE_FILE_PATH: saved,
  },
  stdio: 'ignore',
  detached: true,
})
children.push(driverProc)
const wd = async (method, p, body) => {
  const r = await fetch(`http://127.0.0.1:${port}${p}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return (await r.json()).value
}
await until('WebKitWebDriver', async () => (await wd('GET', '/status')).ready)
const session = await wd('POST', '/session', {
  capabilities: {
    alwaysMatch: {
      'webkitgtk:browserOptions': { binary: shellBinary, args: ['--automation', '--server-url', url, '--trust-cert', cert] },
    },
  },
})
const sid = `/session/${session.sessionId}`
const [handle] = await wd('GET', `${sid}/window/handles`)
await wd('POST', `${sid}/window`, { handle })
await wd('POST', `${sid}/timeouts`, { script: 120000 })
const page = (script) => wd('POST', `${sid}/execute/sync`, { script, args: [] })

await until('console ready', () => page(`return document.documentElement.dataset.consoleReady === '1'`))
await page(`
  const set = (ph, v) => { const i = document.querySelector('input[placeholder="' + ph + '"]'); i.value = v; i.dispatchEvent(new Event('input')) }
  set('输入用户名', 'tenant_a'); set('输入密码', 'vantory123')
  ;[...document.querySelectorAll('button')].find(b => b.textContent.includes('登 录')).click()`)
await until('signed in', () => page(`return location.hash === '#/admin/dashboard'`))
await page(`location.hash = '#/admin/cards'`)
await until('cards listed', () => page(`return document.querySelector('.total')?.textContent.includes('${total}')`))
await sleep(1000)

// The web process: WebKitWebDriver → vantory-desktop → WebKitWebProcess.
function descendants(root) {
  const kids = new Map()
  for (const d of fs.readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const st = fs.readFileSync(`/proc/${d}/status`, 'utf8')
      const ppid = Number(/PPid:\s+(\d+)/.exec(st)[1])
      const name = /Name:\s+(.*)/.exec(st)[1]
      if (!kids.has(ppid)) kids.set(ppid, [])
      kids.get(ppid).push({ pid: Number(d), name })
    } catch {
      /* ended */
    }
  }
  const out = []
  const walk = (p) => (kids.get(p) || []).forEach((k) => (out.push(k), walk(k.pid)))
  walk(root)
  return out
}
const webProcess = descendants(driverProc.pid).find((p) => p.name.startsWith('WebKitWebProces'))
if (!webProcess) throw new Error('no web process found')
const rssKiB = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${webProcess.pid}/status`, 'utf8'))[1])
const ownMiB = rssKiB() / 1024
let peakKiB = rssKiB()
// The peak is sampled, and also read from the kernel's high-water mark once it is reset here.
try {
  fs.writeFileSync(`/proc/${webProcess.pid}/clear_refs`, '5')
} catch {
  /* not allowed: the samples alone count */
}

t0 = performance.now()
await page(`[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '导出').click()`)
await until('export dialog', () => page(`return !!document.querySelector('.el-dialog__footer')`))
await page(`
  const d = [...document.querySelectorAll('.el-dialog')].find(e => e.textContent.includes('将导出'))
  ;[...d.querySelectorAll('.el-dialog__footer button')].find(b => b.textContent.trim() === '导出').click()`)
let done = false
const sampler = (async () => {
  while (!done) {
    peakKiB = Math.max(peakKiB, rssKiB())
    await sleep(20)
  }
})()
await until('file written', () => page(`return [...document.querySelectorAll('.el-message--success')].some(m => m.textContent.includes('已导出'))`), 300000)
const exportMs = performance.now() - t0
done = true
await sampler
try {
  peakKiB = Math.max(peakKiB, Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${webProcess.pid}/status`, 'utf8'))[1]))
} catch {
  /* ended */
}
const lines = fs.readFileSync(saved, 'utf8').split('\r\n').length - 2
await wd('DELETE', sid).catch(() => undefined)

const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
console.log(`exported rows: ${lines} (${(fs.statSync(saved).size / 1048576).toFixed(1)} MiB CSV)`)
console.log(`export time: ${(exportMs / 1000).toFixed(2)} s (goal ≤ 10 s); baseline, the same pages fetched directly: ${(baselineMs / 1000).toFixed(2)} s`)
console.log(`web process: ${ownMiB.toFixed(0)} MiB before, peak ${(peakKiB / 1024).toFixed(0)} MiB, ${(peakKiB / 1024 - ownMiB).toFixed(0)} MiB above the view's own (goal ≤ 200 MiB)`)
console.log(`load average: ${load}`)
console.log(`ratio (export time / baseline fetch time): ${(exportMs / baselineMs).toFixed(2)}`)
process.exit(lines === total ? 0 : 1)
