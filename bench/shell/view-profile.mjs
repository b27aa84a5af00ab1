// Where the time of opening one view goes in the real shell: the menu click, the view's element
// in place (its code run, its set-up and first render), its list request sent and answered, its
// rows in place, and the first frame that shows them (style, layout and paint), each in ms after
// the click, median of BENCH_ROUNDS visits (default 9). BENCH_VIEW names the menu item (default
// 卡密管理); the view is entered from 数据面板. Performance marks named "probe:…" that a build made
// for the purpose sets (in a view's set-up, its mount, a guard) are listed with the steps. Not part
// of bench/shell/run.
import { median, requireBuilt, shellSession, signInAsSuperadmin, sleep, startSandbox } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_ROUNDS || 9)
const label = process.env.BENCH_VIEW || '卡密管理'
const from = '数据面板'
const sandbox = await startSandbox()
const shell = await shellSession(['--server-url', sandbox.url, '--trust-cert', sandbox.cert])

const STEPS = `
const [label, done] = arguments
const t = {}
const t0 = performance.now()
const at = (k) => { if (t[k] === undefined) t[k] = performance.now() - t0 }
const open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send
XMLHttpRequest.prototype.open = function (m, u, ...a) { this.__u = u; return open.call(this, m, u, ...a) }
XMLHttpRequest.prototype.send = function (...a) {
  at('request sent')
  this.addEventListener('load', () => { at('answer received'); queueMicrotask(() => at('answer handled (microtask)')) }, { once: true })
  return send.apply(this, a)
}
const host = document.querySelector('.content')
const seen = new MutationObserver(() => {
  if (![...document.querySelectorAll('.content .view-host')].some(h => h.dataset.old)) at('old view removed')
  const hosts = document.querySelectorAll('.content .view-host')
  if (hosts.length && document.querySelector('.crumb-current')?.textContent.trim() === label && [...hosts].some(h => !h.dataset.old && h.children.length)) at('view element in place')
  if (document.querySelectorAll('.content tbody tr, .content .el-table__row').length >= 10) at('rows in place')
})
document.querySelectorAll('.content .view-host').forEach(h => h.dataset.old = '1')
seen.observe(host, { childList: true, subtree: true })
const item = [...document.querySelectorAll('nav.menu .menu-item')].find(e => e.querySelector('.menu-label')?.textContent.trim() === label)
item.click()
at('click handled')
requestAnimationFrame(() => { at('frame 1'); requestAnimationFrame(() => { at('frame 2'); requestAnimationFrame(() => at('frame 3')) }) })
const frame = () => {
  if (t['rows in place'] !== undefined && document.querySelectorAll('.content .view-host').length === 1 &&
      ![...document.querySelectorAll('.content .el-loading-mask')].some(e => e.getBoundingClientRect().width > 0)) {
    at('first frame with the rows')
    requestAnimationFrame(() => { at('next frame'); for (const m of performance.getEntriesByType('mark')) if (m.name.startsWith('probe:') && m.startTime >= t0) t[m.name] ??= m.startTime - t0; performance.clearMarks(); seen.disconnect(); XMLHttpRequest.prototype.open = open; XMLHttpRequest.prototype.send = send; done(t) })
    return
  }
  if (performance.now() - t0 > 30000) return done({ error: JSON.stringify(t) })
  requestAnimationFrame(frame)
}
requestAnimationFrame(frame)
`

const runs = []
try {
  await signInAsSuperadmin(shell)
  const go = (l) => shell.runAsync(`const [l, done] = arguments; [...document.querySelectorAll('nav.menu .menu-item')].find(e => e.querySelector('.menu-label')?.textContent.trim() === l).click(); setTimeout(done, 900)`, l)
  for (let r = 0; r <= rounds; r++) {
    await go(from)
    const t = await shell.runAsync(STEPS, label)
    if (t.error) throw new Error(t.error)
    if (r > 0) runs.push(t) // the first visit also loads the view's code
    await sleep(300)
  }
} finally {
  await shell.close()
  await sandbox.stop()
}
const keys = [...new Set(runs.flatMap((r) => Object.keys(r)))].sort((a, b) => median(runs.map((r) => r[a] ?? Infinity)) - median(runs.map((r) => r[b] ?? Infinity)))
console.log(`${label} entered from ${from}, median of ${runs.length} visits (ms after the click)`)
for (const k of keys) console.log(`  ${k.padEnd(28)} ${median(runs.map((r) => r[k])).toFixed(0).padStart(6)}`)
