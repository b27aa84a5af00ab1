// Bridge messages past the bound: how much the shell process's peak memory rises when the page
// sends one. The baseline is the shell's own resident memory just before each message, in the
// same run (the peak is reset to it through /proc/PID/clear_refs). Three messages of
// BENCH_MESSAGE_MIB (default 300) MiB of text: through the console's bridge (refused in the page),
// posted by page script straight to WebKit's handler (there is none in the page's script world:
// the post throws, and nothing reaches the shell), and, for scale, one of a quarter that size
// within the bound through the bridge (copied, parsed, then answered with an error). A page
// script cannot send a message to the relay either (its event type is a per-launch secret), so
// the relay's own refusal has no page-side case. Ratio: the rise over the message's size, for the
// largest of the refused cases (goal < 3).
import fs from 'node:fs'
import { processTree, requireBuilt, shellSession, sleep } from './lib.mjs'

requireBuilt()
const mib = Number(process.env.BENCH_MESSAGE_MIB || 300)
const shell = await shellSession([])
const kib = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1])
const fmt = (k) => `${(k / 1024).toFixed(0)} MiB`
const rows = []
try {
  await shell.waitFor('the console', "document.documentElement.dataset.consoleReady === '1'")
  const program = processTree(shell.driverPid).find((p) => p.name === 'vantory-desktop')
  if (!program) throw new Error('no vantory-desktop process under the driver')
  const cases = [
    [`invoke, ${mib} MiB (refused in the page)`, mib,
      `window.__VANTORY_SHELL__.invoke('save_text_file', {suggestedName: 'a.csv', content: 'x'.repeat(${mib} * 1048576)}).then(() => done('resolved'), (e) => done(String(e)))`],
    [`postMessage, ${mib} MiB (page script, no handler in its world)`, mib,
      `try { window.webkit.messageHandlers.vantory.postMessage('x'.repeat(${mib} * 1048576)).then((r) => done(JSON.parse(r).error), (e) => done(String(e))) } catch (e) { done(String(e)) }`],
    [`invoke, ${mib / 4} MiB (within the bound)`, mib / 4,
      `window.__VANTORY_SHELL__.invoke('unprotect_text', {text: 'x'.repeat(${mib / 4} * 1048576)}).then(() => done('resolved'), (e) => done(String(e)))`],
  ]
  for (const [label, size, script] of cases) {
    await sleep(1000)
    fs.writeFileSync(`/proc/${program.pid}/clear_refs`, '5')
    const before = kib(program.pid, 'VmRSS')
    const answer = await shell.runAsync(`const done = arguments[arguments.length - 1]; ${script}`)
    const peak = kib(program.pid, 'VmHWM')
    rows.push({ label, size, before, peak, answer })
  }
} finally {
  await shell.close()
}
console.log(`load average: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`)
for (const r of rows) {
  console.log(`${r.label}: shell ${fmt(r.before)} → peak ${fmt(r.peak)} (+${fmt(r.peak - r.before)}, ${((r.peak - r.before) / 1024 / r.size).toFixed(2)}× the message); answer "${r.answer}"`)
}
const worst = Math.max(...rows.slice(0, 2).map((r) => (r.peak - r.before) / 1024 / r.size))
console.log(`ratio peak rise / message size, refused by the bound: ${worst.toFixed(2)} (goal < 3)`)
