// Memory: peak resident memory of the shell and all its processes (UI, web, network) up to the
// login view, against the baseline program's, over a few runs each.
import { baselineBinary, median, requireBuilt, shellBinary, startDisplay, timedRun } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_ROUNDS || 3)
const { display, stop } = await startDisplay()
const env = { DISPLAY: display, WAYLAND_DISPLAY: '', NO_AT_BRIDGE: '1' }
const shell = [], base = []
let processes = { shell: 0, base: 0 }
try {
  for (let i = 0; i < rounds; i++) {
    const b = await timedRun(baselineBinary, [], env)
    const s = await timedRun(shellBinary, [], env)
    base.push(b.peakMiB)
    shell.push(s.peakMiB)
    processes = { shell: s.processes, base: b.processes }
  }
} finally {
  stop()
}
console.log(`baseline peak RSS (sum over ${processes.base} processes): ${median(base).toFixed(1)} MiB`)
console.log(`shell peak RSS at the login view (sum over ${processes.shell} processes): ${median(shell).toFixed(1)} MiB`)
console.log(`ratio shell/baseline: ${(median(shell) / median(base)).toFixed(2)}`)
