// Where the time from exec to the console's first view goes, inside WebKitGTK itself: the shell
// runs under WebKitWebDriver (--automation adds the driver's session set-up to the process start),
// and once the console marks its first view the page's own timeline is read (navigation timing,
// the console's performance marks, paint entries) and put beside the processes' start times and
// the CPU each process used by then. Prints the median of BENCH_ROUNDS runs (default 3) per step.
import fs from 'node:fs'
import { median, requireBuilt, shellSession, sleep, startDisplay } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_ROUNDS || 3)
const tick = 100 // USER_HZ on Linux
const bootMs = Number(/btime (\d+)/.exec(fs.readFileSync('/proc/stat', 'utf8'))[1]) * 1000

function proc(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8')
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    return {
      pid: Number(pid),
      name: fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(),
      ppid: Number(f[1]),
      cpuMs: ((Number(f[11]) + Number(f[12])) * 1000) / tick,
      startMs: bootMs + (Number(f[19]) * 1000) / tick,
    }
  } catch {
    return null
  }
}

function descendants(root) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(proc).filter(Boolean)
  const out = []
  const walk = (pid) => {
    for (const p of all.filter((q) => q.ppid === pid)) {
      out.push(p)
      walk(p.pid)
    }
  }
  walk(root)
  return out
}

const { display, stop } = await startDisplay()
const runs = []
try {
  for (let i = 0; i <= rounds; i++) {
    const shell = await shellSession([], { display })
    try {
      // The painted login view marks the page ready before the application has run: wait for the
      // application's first route as well, so that its steps are there to read.
      await shell.waitFor('the first view', "document.documentElement.dataset.consoleReady === '1' && performance.getEntriesByName('vantory:routed').length > 0", 60000)
      const page = await shell.run(`
        const nav = performance.getEntriesByType('navigation')[0] || {}
        const at = (n) => performance.getEntriesByName(n)[0]?.startTime ?? null
        const paint = (n) => performance.getEntriesByType('paint').find(e => e.name === n)?.startTime ?? null
        return {
          origin: performance.timeOrigin,
          fetchStart: nav.fetchStart, responseEnd: nav.responseEnd, domInteractive: nav.domInteractive,
          domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd,
          script: at('vantory:script'), mounted: at('vantory:mounted'), routed: at('vantory:routed'), ready: at('vantory:ready'),
          takeover: at('vantory:takeover'),
          firstPaint: paint('first-paint'), firstContentfulPaint: paint('first-contentful-paint'),
          now: performance.now(),
        }`)
      const procs = descendants(shell.driverPid)
      const ui = procs.find((p) => p.name.startsWith('vantory'))
      const web = procs.find((p) => p.name.startsWith('WebKitWebProces'))
      const net = procs.find((p) => p.name.startsWith('WebKitNetworkPr'))
      if (i > 0) runs.push({ page, ui, web, net, requested: shell.requested }) // the first run warms the file cache
    } finally {
      await shell.close()
      await sleep(300)
    }
  }
} finally {
  stop()
}

// Everything on one clock: milliseconds after the shell process started.
const steps = [
  ['shell process started (exec)', (r) => 0],
  ['web process started', (r) => r.web.startMs - r.ui.startMs],
  ['network process started', (r) => r.net.startMs - r.ui.startMs],
  ['navigation start (page time origin)', (r) => r.page.origin - r.ui.startMs],
  ['document received', (r) => r.page.origin + r.page.responseEnd - r.ui.startMs],
  ['document parsed (dom interactive)', (r) => r.page.origin + r.page.domInteractive - r.ui.startMs],
  ['application evaluated (startApp.ts runs)', (r) => r.page.script === null ? NaN : r.page.origin + r.page.script - r.ui.startMs],
  ['app mounted', (r) => r.page.mounted === null ? NaN : r.page.origin + r.page.mounted - r.ui.startMs],
  ['DOMContentLoaded done', (r) => r.page.origin + r.page.domContentLoaded - r.ui.startMs],
  ['first route resolved (its view renders, typable)', (r) => r.page.routed === null ? NaN : r.page.origin + r.page.routed - r.ui.startMs],
  ['first paint', (r) => r.page.firstPaint === null ? NaN : r.page.origin + r.page.firstPaint - r.ui.startMs],
  ['first contentful paint', (r) => r.page.firstContentfulPaint === null ? NaN : r.page.origin + r.page.firstContentfulPaint - r.ui.startMs],
  ['first view painted (console marks it)', (r) => r.page.origin + (r.page.ready ?? r.page.now) - r.ui.startMs],
  ['painted login view taken over by the application', (r) => r.page.takeover === null ? NaN : r.page.origin + r.page.takeover - r.ui.startMs],
  ['load event done', (r) => r.page.origin + r.page.load - r.ui.startMs],
]
console.log(`start-up profile in WebKitGTK, median of ${runs.length} runs (ms after exec; process start times have 10 ms resolution)`)
for (const [name, f] of steps) {
  const vs = runs.map(f).filter((v) => Number.isFinite(v))
  console.log(`  ${name.padEnd(44)} ${vs.length ? median(vs).toFixed(0).padStart(6) : '     -'}`)
}
const cpu = (k) => median(runs.map((r) => r[k]?.cpuMs ?? 0)).toFixed(0)
console.log(`CPU used by then (ms): shell ${cpu('ui')}, web process ${cpu('web')}, network process ${cpu('net')}`)
