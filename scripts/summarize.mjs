// Sums the results the suites wrote (JUnit XML from CTest, JSON from Vitest and Playwright, the
// last line of scripts/test-windows) into the one line scripts/test ends with. A suite that ran
// but left no readable result counts as one failure.
import { readFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'

const dir = process.argv[2]
let passed = 0, failed = 0, skipped = 0
const read = (name) => (existsSync(join(dir, name)) ? readFileSync(join(dir, name), 'utf8') : null)

const junit = read('ctest.xml')
if (junit === null) failed += 1
else {
  for (const m of junit.matchAll(/<testcase\b[^>]*?(\/>|>([\s\S]*?)<\/testcase>)/g)) {
    const body = m[2] ?? ''
    const status = /status="(\w+)"/.exec(m[0])?.[1]
    if (/<failure\b|<error\b/.test(body) || status === 'fail') failed++
    else if (/<skipped\b/.test(body) || status === 'notrun' || status === 'disabled') skipped++
    else passed++
  }
}

const vitest = read('vitest.json')
if (vitest === null) failed += 1
else {
  const v = JSON.parse(vitest)
  passed += v.numPassedTests ?? 0
  failed += (v.numFailedTests ?? 0) + (v.numRuntimeErrorTestSuites ?? 0)
  skipped += (v.numPendingTests ?? 0) + (v.numTodoTests ?? 0)
  if (v.success === false && !v.numFailedTests && !v.numRuntimeErrorTestSuites) failed += 1
}

if (existsSync(join(process.cwd(), 'e2e', 'playwright.config.ts'))) {
  const e2e = read('e2e.json')
  if (e2e === null) failed += 1
  else {
    const s = JSON.parse(e2e).stats ?? {}
    passed += (s.expected ?? 0) + (s.flaky ?? 0)
    failed += s.unexpected ?? 0
    skipped += s.skipped ?? 0
    if ((JSON.parse(e2e).errors ?? []).length && !s.unexpected) failed += 1
  }
}

// scripts/test-windows's own last line: "N passed, N failed, N skipped".
const windows = read('windows.txt')
const counts = windows && /(\d+) passed, (\d+) failed, (\d+) skipped/.exec(windows)
if (!counts) failed += 1
else {
  passed += Number(counts[1])
  failed += Number(counts[2])
  skipped += Number(counts[3])
}

console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`)
process.exit(failed ? 1 : 0)
