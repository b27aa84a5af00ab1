// Start-up: exec → the console's first view on screen (the shell's --screenshot fires when the
// console marks its first route rendered), against the minimal GTK + WebKitGTK program showing a
// one-line page from a custom scheme, alternating the two. Goal: at most 1.25 × the baseline.
import { baselineBinary, median, requireBuilt, shellBinary, startDisplay, timedRun } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_ROUNDS || 5)
const { display, stop } = await startDisplay()
const env = { DISPLAY: display, WAYLAND_DISPLAY: '', NO_AT_BRIDGE: '1' }
const shell = [], base = []
try {
  // One warm-up each so that both start from a warm file cache.
  await timedRun(shellBinary, [], env)
  await timedRun(baselineBinary, [], env)
  for (let i = 0; i < rounds; i++) {
    base.push((await timedRun(baselineBinary, [], env)).ms)
    shell.push((await timedRun(shellBinary, [], env)).ms)
  }
} finally {
  stop()
}
const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(' ')
console.log(`baseline runs (ms): ${fmt(base)}`)
console.log(`shell runs (ms):    ${fmt(shell)}`)
console.log(`baseline median: ${median(base).toFixed(0)} ms`)
console.log(`shell median:    ${median(shell).toFixed(0)} ms (goal ≤ 1.25 × baseline)`)
console.log(`ratio shell/baseline: ${(median(shell) / median(base)).toFixed(2)}`)
