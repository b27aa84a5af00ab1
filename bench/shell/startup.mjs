// Start-up: exec → the console's first view on screen (the shell's --screenshot fires when the
// console marks its first route rendered), against the minimal GTK + WebKitGTK program showing a
// one-line page from a custom scheme, alternating the two. Goal: at most 1.25 × the baseline.
// BENCH_OTHER_SHELL=/path/to/vantory-desktop (another build, e.g. main's) is timed in the same
// rounds as well, so that two builds are compared under the same load; the last line stays this
// build's ratio.
import { baselineBinary, median, requireBuilt, shellBinary, startDisplay, timedRun } from './lib.mjs'

requireBuilt()
const rounds = Number(process.env.BENCH_ROUNDS || 5)
const { display, stop } = await startDisplay()
const env = { DISPLAY: display, WAYLAND_DISPLAY: '', NO_AT_BRIDGE: '1' }
const otherBinary = process.env.BENCH_OTHER_SHELL || null
const shell = [], base = [], other = []
try {
  // One warm-up each so that all start from a warm file cache.
  await timedRun(shellBinary, [], env)
  await timedRun(baselineBinary, [], env)
  if (otherBinary) await timedRun(otherBinary, [], env)
  for (let i = 0; i < rounds; i++) {
    base.push((await timedRun(baselineBinary, [], env)).ms)
    shell.push((await timedRun(shellBinary, [], env)).ms)
    if (otherBinary) other.push((await timedRun(otherBinary, [], env)).ms)
  }
} finally {
  stop()
}
const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(' ')
console.log(`baseline runs (ms): ${fmt(base)}`)
console.log(`shell runs (ms):    ${fmt(shell)}`)
if (otherBinary) {
  console.log(`other shell runs (ms): ${fmt(other)}  (${otherBinary})`)
  console.log(`other shell median: ${median(other).toFixed(0)} ms, ratio other/baseline: ${(median(other) / median(base)).toFixed(2)}`)
}
console.log(`baseline median: ${median(base).toFixed(0)} ms`)
console.log(`shell median:    ${median(shell).toFixed(0)} ms (goal ≤ 1.25 × baseline)`)
console.log(`ratio shell/baseline: ${(median(shell) / median(base)).toFixed(2)}`)
