// A day of use: the real shell against the sandbox, signed in as the superadmin, every menu view in
// turn for BENCH_SOAK_ROUNDS rounds (default 25), printing the web process's resident memory after
// each round; last, its growth from round 4 to the end, each end the lowest of five samples (a
// collection may be under way at any one of them). Goal: at most 10 MiB.
import { openView, processTree, requireBuilt, residentKiB, shellSession, signInAsSuperadmin, sleep, startSandbox } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_SOAK_ROUNDS || 25)
const from = 4
if (rounds <= from) throw new Error(`BENCH_SOAK_ROUNDS must be more than ${from}`)
const sandbox = await startSandbox()
const shell = await shellSession(['--server-url', sandbox.url, '--trust-cert', sandbox.cert])
const MiB = (kib) => kib / 1024

let start, end
try {
  const menu = await signInAsSuperadmin(shell)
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
      await sleep(400)
      low = Math.min(low, resident())
    }
    return low
  }
  console.log(`web process after sign-in: ${MiB(resident()).toFixed(1)} MiB; ${menu.length} views a round`)
  await openView(shell, menu[menu.length - 1])
  for (let r = 1; r <= rounds; r++) {
    for (const label of menu) {
      await openView(shell, label)
      await sleep(100)
    }
    console.log(`round ${String(r).padStart(2)}: ${MiB(resident()).toFixed(1)} MiB`)
    if (r === from) start = await lowestOfFive()
  }
  end = await lowestOfFive()
} finally {
  await shell.close()
  await sandbox.stop()
}
const growth = MiB(end - start)
console.log(`lowest of five: round ${from} ${MiB(start).toFixed(1)} MiB, round ${rounds} ${MiB(end).toFixed(1)} MiB`)
console.log(`growth from round ${from} to ${rounds}: ${growth.toFixed(1)} MiB (goal ≤ 10 MiB)`)
console.log(`ratio growth / 10 MiB goal: ${(growth / 10).toFixed(2)}`)
