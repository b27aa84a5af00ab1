// Views: the real shell against the sandbox, signed in as the superadmin; for every view of the
// menu, the time from the menu click to the view rendered with its data (the new view in place,
// no request of the page still open, no loading mask or skeleton, held for a frame), and to the
// view settled (its enter transition over). BENCH_ROUNDS rounds through the whole menu (default
// 5): the first visit of a view also loads its code, so the table shows it apart and the median
// over all rounds. Goal: every view ≤ 150 ms median. BENCH_VIEWS (comma-separated menu labels)
// limits the walk to those views.
import { median, openView, requireBuilt, shellSession, signInAsSuperadmin, sleep, startSandbox } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_ROUNDS || 5)
const sandbox = await startSandbox()
const shell = await shellSession(['--server-url', sandbox.url, '--trust-cert', sandbox.cert])

const results = new Map()
try {
  const all = await signInAsSuperadmin(shell)
  const only = process.env.BENCH_VIEWS ? process.env.BENCH_VIEWS.split(',') : null
  const menu = only ? all.filter((l) => only.includes(l)) : all
  // A view is entered from another one, also when only one is asked for.
  if (menu.length < 2) menu.unshift(all.find((l) => !menu.includes(l)))
  // Start elsewhere than the first item, so that every round clicks every view.
  await openView(shell, menu[menu.length - 1])
  for (let r = 0; r < rounds; r++) {
    for (const label of menu) {
      const m = await openView(shell, label)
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
