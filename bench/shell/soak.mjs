// A day of use: the real shell against the sandbox, signed in as the superadmin, every menu view in
// turn for BENCH_SOAK_ROUNDS rounds (default 25), 100 ms after each view has shown its data. Prints
// the web process's resident memory after each round and the highest seen during it (read every
// 250 ms); last, the growth from round 4 to the end, each end the lowest of five samples.
//
// Each round is walked from inside the page in one call to the driver: driven view by view, the
// driver's own memory for the 400 calls of a walk (~40 MiB by the end, in the web process) was
// counted as the console's. The five samples at each end are 5 s apart, so that they span two polls
// of the web process's memory-pressure handler (10 s, src/platform/linux/app.cpp): the engine frees
// what a walk left behind at that poll, and the lowest sample is then what the console still holds,
// not how far the engine had got with its collection at one moment. Goal: at most 10 MiB.
// BENCH_VIEWS (comma-separated menu labels) limits the walk to those views.
import { processTree, requireBuilt, residentKiB, shellSession, signInAsSuperadmin, sleep, startSandbox, walkViews } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_SOAK_ROUNDS || 25)
const from = 4
if (rounds <= from) throw new Error(`BENCH_SOAK_ROUNDS must be more than ${from}`)
const sandbox = await startSandbox()
const shell = await shellSession(['--server-url', sandbox.url, '--trust-cert', sandbox.cert])
const MiB = (kib) => kib / 1024

let start, end, highest = 0
try {
  const all = await signInAsSuperadmin(shell)
  const only = process.env.BENCH_VIEWS ? process.env.BENCH_VIEWS.split(',') : null
  const menu = only ? all.filter((l) => only.includes(l)) : all
  if (!menu.length) throw new Error('BENCH_VIEWS names no menu view')
  const web = processTree(shell.driverPid).find((p) => p.name.startsWith('WebKitWebProces'))
  if (!web) throw new Error('no web process under the driver')
  const resident = () => {
    const kib = residentKiB(web.pid)
    if (kib === null) throw new Error('the web process has ended')
    return kib
  }
  const lowestOfFive = async () => {
    let low = Infinity
    for (let i = 0; i < 5; i++) {
      await sleep(5000)
      low = Math.min(low, resident())
    }
    return low
  }
  console.log(`web process after sign-in: ${MiB(resident()).toFixed(1)} MiB; ${menu.length} views a round`)
  await walkViews(shell, [all.find((l) => l !== menu[0] && l !== all[0])], 100)
  for (let r = 1; r <= rounds; r++) {
    let peak = 0
    const watch = setInterval(() => (peak = Math.max(peak, residentKiB(web.pid) || 0)), 250)
    try {
      await walkViews(shell, menu, 100)
    } finally {
      clearInterval(watch)
    }
    const now = resident()
    peak = Math.max(peak, now)
    if (r > from) highest = Math.max(highest, peak)
    console.log(`round ${String(r).padStart(2)}: ${MiB(now).toFixed(1)} MiB (highest during the round ${MiB(peak).toFixed(1)})`)
    if (r === from) start = await lowestOfFive()
  }
  end = await lowestOfFive()
} finally {
  await shell.close()
  await sandbox.stop()
}
const growth = MiB(end - start)
console.log(`lowest of five: round ${from} ${MiB(start).toFixed(1)} MiB, round ${rounds} ${MiB(end).toFixed(1)} MiB`)
console.log(`highest during rounds ${from + 1}-${rounds}: ${MiB(highest).toFixed(1)} MiB (${MiB(highest - start).toFixed(1)} above round ${from}'s lowest)`)
console.log(`growth from round ${from} to ${rounds}: ${growth.toFixed(1)} MiB (goal ≤ 10 MiB)`)
console.log(`ratio growth / 10 MiB goal: ${(growth / 10).toFixed(2)}`)
