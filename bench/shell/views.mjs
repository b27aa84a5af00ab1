// Views: the real shell against the sandbox, signed in as the superadmin; for every view of the
// menu, the time from the menu click to the view rendered with its data (the new view in place,
// no request of the page still open, no loading mask or skeleton, held for a frame), and to the
// view settled (its enter transition over). BENCH_ROUNDS rounds through the whole menu (default
// 5): the first visit of a view also loads its code, so the table shows it apart and the median
// over all rounds. Goal: every view ≤ 150 ms median.
import { median, requireBuilt, shellSession, sleep, startSandbox } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_ROUNDS || 5)
const sandbox = await startSandbox()
const shell = await shellSession(['--server-url', sandbox.url, '--trust-cert', sandbox.cert])

// Runs in the page: clicks the menu item and watches every frame until the view shows its data.
const MEASURE = `
const [label, done] = arguments
const st = window.__benchRequests || (window.__benchRequests = (() => {
  const s = { pending: 0, open: new Set() }
  const open = XMLHttpRequest.prototype.open
  XMLHttpRequest.prototype.open = function (m, u, ...a) { this.__benchUrl = m + ' ' + u; return open.call(this, m, u, ...a) }
  const send = XMLHttpRequest.prototype.send
  XMLHttpRequest.prototype.send = function (...a) {
    s.pending++
    s.open.add(this.__benchUrl)
    this.addEventListener('loadend', () => { s.pending--; s.open.delete(this.__benchUrl) }, { once: true })
    return send.apply(this, a)
  }
  const f = window.fetch
  window.fetch = function (...a) {
    s.pending++
    return f.apply(this, a).finally(() => s.pending--)
  }
  return s
})())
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
`

const results = new Map()
try {
  await shell.waitFor('the login view', "document.documentElement.dataset.consoleReady === '1' && location.hash === '#/login'", 60000)
  await shell.run(`
    const set = (ph, v) => { const e = document.querySelector('input[placeholder="' + ph + '"]'); e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })) }
    set('输入用户名', 'superadmin'); set('输入密码', arguments[0])
    document.querySelector('button[aria-label="登 录"]').click()`, process.env.VANTORY_DEMO_PASSWORD || 'vantory123')
  await shell.waitFor('the dashboard', "location.hash === '#/admin/dashboard' && document.querySelector('.layout .sidebar')")
  await sleep(500)
  const menu = await shell.run(`return [...document.querySelectorAll('nav.menu .menu-item .menu-label')].map(e => e.textContent.trim())`)
  // Start elsewhere than the first item, so that every round clicks every view.
  await shell.runAsync(MEASURE, menu[menu.length - 1])
  for (let r = 0; r < rounds; r++) {
    for (const label of menu) {
      const m = await shell.runAsync(MEASURE, label)
      if (m.error) throw new Error(`${label}: ${m.error}`)
      if (!results.has(label)) results.set(label, [])
      results.get(label).push(m)
      await sleep(100)
    }
  }
} finally {
  await shell.close()
  await sandbox.stop()
}

const rows = [...results].map(([label, ms]) => ({
  label,
  first: ms[0].ms,
  median: median(ms.map((m) => m.ms)),
  settled: ms.some((m) => m.settledMs === null) ? null : median(ms.map((m) => m.settledMs)),
}))
rows.sort((a, b) => a.median - b.median)
const pad = (s, n) => String(s).padStart(n)
console.log(`view (superadmin)     first visit   median of ${rounds}   settled (median)`)
for (const r of rows) {
  const name = r.label + ' '.repeat(Math.max(0, 10 - r.label.length * 2))
  console.log(`${name}  ${pad(r.first.toFixed(0), 10)} ms  ${pad(r.median.toFixed(0), 9)} ms  ${r.settled === null ? '  still moving' : pad(r.settled.toFixed(0), 12) + ' ms'}`)
}
const worst = rows[rows.length - 1]
console.log(`slowest view: ${worst.label} ${worst.median.toFixed(0)} ms median (goal ≤ 150 ms), ${rows.filter((r) => r.median > 150).length} of ${rows.length} over`)
console.log(`ratio slowest view / 150 ms goal: ${(worst.median / 150).toFixed(2)}`)
