// See bench/sandbox/load. Talks only to 127.0.0.1; every phase ends at its deadline.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import tls from 'node:tls'

const [binary, secondsArg] = process.argv.slice(2)
const seconds = Math.max(6, Number(secondsArg) || 60)
if (!fs.existsSync(binary)) {
  console.error(`missing ${binary}: build the vantory-sandbox target first`)
  process.exit(1)
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantory-bench-load-'))
const ready = path.join(dir, 'ready.json')
const server = spawn(binary, ['--data', path.join(dir, 'data'), '--port', '0', '--ready-file', ready], {
  stdio: 'ignore',
})
const stopServer = () => {
  try {
    server.kill('SIGTERM')
  } catch {}
}
process.on('exit', () => {
  stopServer()
  fs.rmSync(dir, { recursive: true, force: true })
})
for (let i = 0; !fs.existsSync(ready); i++) {
  if (i > 600) throw new Error('sandbox not ready in 60 s')
  await sleep(100)
}
const info = JSON.parse(fs.readFileSync(ready, 'utf8'))
const ca = fs.readFileSync(info.cert)
const agent = new https.Agent({ keepAlive: true, maxSockets: 64, ca })

function request(method, url, { token, body, headers = {} } = {}) {
  return new Promise((resolve) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body))
    const h = { ...headers }
    if (token) h.Authorization = `Bearer ${token}`
    if (data) {
      h['Content-Type'] = 'application/json'
      h['Content-Length'] = data.length
    } else if (method !== 'GET') h['Content-Length'] = 0
    const req = https.request(
      { host: '127.0.0.1', port: info.port, method, path: url, headers: h, agent, timeout: 60000 },
      (res) => {
        const chunks = []
        res.on('data', (c) => chunks.push(c))
        res.on('end', () => {
          let json = null
          try {
            json = JSON.parse(Buffer.concat(chunks).toString('utf8'))
          } catch {}
          resolve({ status: res.statusCode, json })
        })
      },
    )
    req.on('timeout', () => req.destroy(new Error('timeout')))
    req.on('error', (e) => resolve({ status: 0, error: e.message }))
    if (data) req.write(data)
    req.end()
  })
}

const login = async (u) => (await request('POST', '/api/packer_login', { body: { username: u, password: 'vantory123' } })).json.token
const tenant = await login('tenant_a')
const superadmin = await login('superadmin')
const software = (await request('GET', '/api/desktop/software', { token: tenant })).json.filter((s) => s.strategy === 'general')
const runTag = `bench${Date.now().toString(36)}`
const eventsBefore = (await request('GET', '/api/desktop/logs?page_size=1', { token: tenant })).json.total

// What each client has written and the server acknowledged.
const acked = { keys: 0, events: 0, vars: new Map() }
const samples = {}
const errors = {}
const record = (phase, kind, ms, ok) => {
  const k = `${phase}\t${kind}`
  ;(samples[k] ||= []).push(ms)
  if (!ok) errors[k] = (errors[k] || 0) + 1
}
const reads = new Set(['cards', 'dashboard', 'logs'])

async function client(n, phaseOf, until) {
  const varKey = `${runTag}_${n}`
  const made = await request('POST', '/api/desktop/cloud-vars', {
    token: tenant,
    body: { software_id: software[0].id, key: varKey, value: '0' },
  })
  if (made.status === 201) acked.events++
  const varId = made.json?.id
  const myCards = []
  let step = 0
  while (Date.now() < until) {
    const phase = phaseOf()
    const pick = (step++ * 7 + n) % 20
    const t0 = performance.now()
    let kind, r
    if (pick < 8) {
      kind = 'cards'
      const filters = ['', '&status=unused', '&status=used', '&keyword=VIP', `&software_id=${software[pick % software.length].id}`]
      r = await request('GET', `/api/desktop/cards?page=${1 + (step % 5)}&page_size=20${filters[step % filters.length]}`, { token: tenant })
    } else if (pick < 12) {
      kind = 'dashboard'
      r = await request('GET', '/api/desktop/dashboard', { token: tenant })
    } else if (pick < 15) {
      kind = 'logs'
      r = await request('GET', `/api/desktop/logs?page=${1 + (step % 3)}&page_size=30`, { token: tenant })
    } else if (pick < 16) {
      kind = 'generate'
      r = await request('POST', '/api/desktop/cards/batch', {
        token: tenant,
        body: { software_id: software[n % software.length].id, count: 50, duration_unit: 'day', duration_value: 30, remarks: runTag },
      })
      if (r.status === 201) {
        acked.keys += r.json.count
        acked.events++
      }
    } else if (pick < 18) {
      kind = 'ban_unban'
      if (myCards.length === 0) {
        const page = await request('GET', `/api/desktop/cards?keyword=${runTag}&page_size=20&page=${1 + (n % 3)}`, { token: tenant })
        for (const c of page.json?.items || []) myCards.push(c.id)
      }
      const ids = myCards.slice(0, 5)
      r = await request('POST', '/api/desktop/cards/status', { token: tenant, body: { card_ids: ids.length ? ids : [1], status: step % 2 ? 'banned' : 'unused' } })
      if (r.status === 200) acked.events++
    } else {
      kind = 'cloud_var'
      const value = `${n}-${step}`
      r = await request('PUT', `/api/desktop/cloud-vars/${varId}`, { token: tenant, body: { key: varKey, value } })
      if (r.status === 200) {
        acked.vars.set(varId, value)
        acked.events++
      }
    }
    record(phase, kind, performance.now() - t0, r.status >= 200 && r.status < 300)
  }
}

// One client uploading 200 MiB installers one after the other.
async function uploader(until) {
  const size = 200 * 1024 * 1024
  const block = Buffer.alloc(1024 * 1024, 0x5a)
  block.write('MZ')
  while (Date.now() < until) {
    const boundary = `----bench${Date.now()}`
    const headPart = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="upload_file"; filename="load_9.9.9.exe"\r\nContent-Type: application/octet-stream\r\n\r\n`)
    const tail = Buffer.from(`\r\n--${boundary}--\r\n`)
    const t0 = performance.now()
    const r = await new Promise((resolve) => {
      const req = https.request(
        {
          host: '127.0.0.1', port: info.port, method: 'POST', path: '/api/desktop/superadmin/cloud-update/upload', ca,
          headers: { Authorization: `Bearer ${superadmin}`, 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': headPart.length + size + tail.length },
        },
        (res) => {
          res.resume()
          res.on('end', () => resolve({ status: res.statusCode }))
        },
      )
      req.on('error', (e) => resolve({ status: 0, error: e.message }))
      req.write(headPart)
      let sent = 0
      const pump = () => {
        while (sent < size) {
          sent += block.length
          if (!req.write(block)) return req.once('drain', pump)
        }
        req.end(tail)
      }
      pump()
    })
    record('upload+held', 'upload_200MiB', performance.now() - t0, r.status === 200)
  }
}

// 64 requests that are never finished: a byte every second, a new one when the server gives up.
function holder(until) {
  const starts = [
    'POST /api/packer_login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ',
    'POST /api/packer_login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{',
    'POST /api/packer_login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n',
  ]
  const drips = ['a', ' ', '1\r\n \r\n']
  const stats = { opened: 0, given_up_by_server: 0 }
  const sockets = new Set()
  const open = (i) => {
    if (Date.now() >= until) return
    const s = tls.connect({ host: '127.0.0.1', port: info.port, ca }, () => s.write(starts[i % 3]))
    stats.opened++
    s.kind = i % 3
    s.on('data', () => {})
    s.on('error', () => {})
    s.on('close', () => {
      sockets.delete(s)
      if (Date.now() < until) {
        stats.given_up_by_server++
        open(i)
      }
    })
    sockets.add(s)
  }
  for (let i = 0; i < 64; i++) open(i)
  const timer = setInterval(() => {
    for (const s of sockets) if (s.writable) s.write(drips[s.kind])
  }, 1000)
  return {
    stats,
    stop() {
      clearInterval(timer)
      for (const s of sockets) s.destroy()
    },
  }
}

const start = Date.now()
const quietEnd = start + (seconds * 1000) / 3
const end = start + seconds * 1000
const phaseOf = () => (Date.now() < quietEnd ? 'quiet' : 'upload+held')
const clients = Array.from({ length: 32 }, (_, n) => client(n, phaseOf, end))
await sleep(quietEnd - Date.now())
const held = holder(end)
const upload = uploader(end)
await Promise.all(clients)
held.stop()
await upload

// Nothing lost: every acknowledged card, variable value and event is there.
const cards = (await request('GET', `/api/desktop/cards?keyword=${runTag}&page_size=1`, { token: tenant })).json.total
let varsOk = 0
const vars = (await request('GET', '/api/desktop/cloud-vars', { token: tenant })).json
for (const [id, value] of acked.vars) if (vars.find((v) => v.id === id)?.value === value) varsOk++
const eventsAfter = (await request('GET', '/api/desktop/logs?page_size=1', { token: tenant })).json.total

const pct = (a, p) => a[Math.min(a.length - 1, Math.floor((a.length * p) / 100))]
const p99 = {}
console.log(`sandbox load: ${seconds} s (quiet ${Math.round(seconds / 3)} s, then upload + 64 held), load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`)
console.log('phase\tkind\tcount\tp50 ms\tp99 ms\terrors')
for (const key of Object.keys(samples).sort()) {
  const a = samples[key].sort((x, y) => x - y)
  const [phase, kind] = key.split('\t')
  console.log(`${phase}\t${kind}\t${a.length}\t${pct(a, 50).toFixed(1)}\t${pct(a, 99).toFixed(1)}\t${errors[key] || 0}`)
  if (reads.has(kind)) (p99[phase] ||= []).push(...a)
}
console.log(`held requests: ${held.stats.opened} opened, ${held.stats.given_up_by_server} given up by the server`)
console.log(`cards: ${acked.keys} acknowledged, ${cards} found; cloud variables: ${acked.vars.size} acknowledged values, ${varsOk} found; events: ${acked.events} acknowledged writes, ${eventsAfter - eventsBefore} new events`)
const lost = cards !== acked.keys || varsOk !== acked.vars.size || eventsAfter - eventsBefore < acked.events
console.log(lost ? 'LOST WRITES' : 'nothing lost')
const r = (phase) => {
  const a = (p99[phase] || [0]).sort((x, y) => x - y)
  return pct(a, 99)
}
console.log(`reads p99: quiet ${r('quiet').toFixed(1)} ms, under upload + held ${r('upload+held').toFixed(1)} ms`)
console.log(`ratio ${(r('upload+held') / r('quiet')).toFixed(2)}`)
process.exit(0)
