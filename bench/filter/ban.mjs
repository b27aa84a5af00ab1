// Banning every card of a filter in the real program: the sandbox holds BENCH_CARDS (default
// 100 000) unused cards of one prefix, the shell runs under WebKitWebDriver, the cards view is
// filtered to them, the whole filter is chosen and "封禁" confirmed. Printed: the program's time
// (collecting the ids, then the chunks, without the operator's pause at the confirmation), the web
// process's resident memory before (the view's own) and its peak, and, last, the ratio of the
// program's time to a baseline measured in the same run: the same requests (the list pages, then
// the ban chunks) sent by this script straight to the sandbox.
import fs from 'node:fs'
import { processTree, residentKiB, sandboxApi, shellSession, signIn, sleep, startSandbox } from '../shell/lib.mjs'

const CARDS = Number(process.env.BENCH_CARDS || 100000)
const PAGE = 500 // the collector's page (EXPORT_PAGE_SIZE)
const CHUNK = 400 // the console's BATCH_CHUNK

const sandbox = await startSandbox()
const api = sandboxApi(sandbox.url, sandbox.cert)

let shell = null
try {
  const { token } = await api('POST', '/api/packer_login', { body: { username: 'tenant_a', password: 'vantory123' } })
  const [software] = await api('GET', '/api/desktop/software', { token })
  const prefix = 'BENCHBAN-'
  for (let made = 0; made < CARDS; made += 500) {
    const count = Math.min(500, CARDS - made)
    await api('POST', '/api/desktop/cards/batch', { token, body: { software_id: software.id, count, duration_unit: 'day', duration_value: 30, prefix } })
  }
  const list = (status, page, size) => api('GET', `/api/desktop/cards?status=${status}&keyword=${prefix}&page=${page}&page_size=${size}`, { token })
  console.log(`cards of the filter: ${(await list('unused', 1, 1)).total}`)

  // --- baseline: the same requests, sent directly; then the cards are unbanned again --------------
  const t0 = performance.now()
  const ids = []
  for (let page = 1; ids.length < CARDS; page++) {
    const r = await list('unused', page, PAGE)
    if (r.items.length === 0) break
    for (const c of r.items) ids.push(c.id)
  }
  for (let i = 0; i < ids.length; i += CHUNK) await api('POST', '/api/desktop/cards/status', { token, body: { card_ids: ids.slice(i, i + CHUNK), status: 'banned' } })
  const baselineMs = performance.now() - t0
  for (let i = 0; i < ids.length; i += 10000) await api('POST', '/api/desktop/cards/status', { token, body: { card_ids: ids.slice(i, i + 10000), status: 'unused' } })

  // --- the real program ------------------------------------------------------------------------------
  shell = await shellSession(['--server-url', sandbox.url, '--trust-cert', sandbox.cert])
  await signIn(shell, 'tenant_a')
  await shell.run(`location.hash = '#/admin/cards'`)
  await shell.waitFor('the cards view', `document.querySelector('.el-table__body .el-table__row')`)
  await shell.run(`
    const i = document.querySelector('input[placeholder="试试输入卡密、HWID 片段、IP、备注..."]')
    i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true }))
    ;[...document.querySelectorAll('.status-bar label')].find(l => l.textContent.trim() === '未使用').click()`, prefix)
  const total = `共 ${CARDS} 条`
  await shell.waitFor('the filter listed', `document.querySelector('.total')?.textContent.replace(/\\s+/g, ' ').trim() === ${JSON.stringify(total)}`)
  await sleep(500)
  await shell.run(`document.querySelector('.el-table__header .el-checkbox').click()`)
  await shell.waitFor('the page ticked', `[...document.querySelectorAll('.batch-bar button')].some(b => b.textContent.includes('筛选结果'))`)
  await shell.run(`[...document.querySelectorAll('.batch-bar button')].find(b => b.textContent.includes('筛选结果')).click()`)
  await shell.waitFor('the whole filter chosen', `document.querySelector('.batch-bar')?.textContent.includes('已选择全部')`)
  await sleep(1000)

  const web = processTree(shell.driverPid).find((p) => p.name.startsWith('WebKitWebProces'))
  if (!web) throw new Error('no web process found')
  const ownMiB = residentKiB(web.pid) / 1024
  let peakKiB = residentKiB(web.pid)
  try {
    fs.writeFileSync(`/proc/${web.pid}/clear_refs`, '5') // resets VmHWM, read again at the end
  } catch {
    /* not allowed: the samples alone count */
  }
  let sampling = true
  const sampler = (async () => {
    while (sampling) {
      peakKiB = Math.max(peakKiB, residentKiB(web.pid) ?? 0)
      await sleep(20)
    }
  })()

  const dialog = `[...document.querySelectorAll('.filter-run')].find(d => d.offsetParent !== null || getComputedStyle(d).display !== 'none')`
  let t = performance.now()
  await shell.run(`[...document.querySelectorAll('.batch-bar button')].find(b => b.textContent.trim() === '封禁').click()`)
  await shell.waitFor('the confirmation', `${dialog}?.textContent.includes('将封禁')`, 600000)
  const collectMs = performance.now() - t
  const intent = await shell.run(`return ${dialog}.querySelector('.line--lead').textContent`)
  t = performance.now()
  await shell.run(`[...${dialog}.querySelectorAll('button')].find(b => b.textContent.trim() === '确定').click()`)
  await shell.waitFor('the result', `${dialog}?.textContent.includes('已封禁')`, 600000)
  const runMs = performance.now() - t
  const outcome = await shell.run(`return ${dialog}.querySelector('.line--lead').textContent`)
  sampling = false
  await sampler
  try {
    peakKiB = Math.max(peakKiB, Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${web.pid}/status`, 'utf8'))[1]))
  } catch {
    /* ended */
  }
  const banned = (await list('banned', 1, 1)).total

  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
  console.log(`confirmation: ${intent}; result: ${outcome}; banned on the server: ${banned}`)
  console.log(`program: ${((collectMs + runMs) / 1000).toFixed(2)} s (collecting ${(collectMs / 1000).toFixed(2)} s, banning ${(runMs / 1000).toFixed(2)} s); baseline, the same requests sent directly: ${(baselineMs / 1000).toFixed(2)} s`)
  console.log(`web process: ${ownMiB.toFixed(0)} MiB before, peak ${(peakKiB / 1024).toFixed(0)} MiB, ${(peakKiB / 1024 - ownMiB).toFixed(0)} MiB above the view's own (goal ≤ 100 MiB)`)
  console.log(`load average: ${load}`)
  console.log(`ratio (program time / baseline time, goal ≤ 1.3): ${((collectMs + runMs) / baselineMs).toFixed(2)}`)
  process.exitCode = banned === CARDS ? 0 : 1
} finally {
  await shell?.close()
  await sandbox.stop()
}
