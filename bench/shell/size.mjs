// Size: the stripped shell with its embedded console (goal ≤ 4 MB), and the Brotli-compressed
// bytes of what the login route loads (goal ≤ 80 KB): the document and every resource the page
// fetched by the time the application had taken over the painted login view (scripts, preloaded chunks, style
// sheets and images the document links), read from the shell itself under WebKitWebDriver.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import zlib from 'node:zlib'
import { build, requireBuilt, rmQuietly, shellBinary, sleep, startDisplay, strippedSize, tmpDir } from './lib.mjs'

requireBuilt()
const MB = 1024 * 1024, KB = 1024

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

async function loginResources() {
  const { display, stop } = await startDisplay()
  const dir = tmpDir('size')
  const port = await freePort()
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, DISPLAY: display, WAYLAND_DISPLAY: '', NO_AT_BRIDGE: '1', XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache') },
    stdio: 'ignore',
  })
  const base = `http://127.0.0.1:${port}`
  const call = async (method, p, body) => {
    const r = await fetch(base + p, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) })
    return (await r.json()).value
  }
  try {
    for (let i = 0; i < 200; i++) {
      try { if ((await call('GET', '/status')).ready) break } catch { /* not up yet */ }
      await sleep(50)
    }
    const session = await call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: shellBinary, args: ['--automation'] } } },
    })
    const s = `/session/${session.sessionId}`
    const [handle] = await call('GET', `${s}/window/handles`)
    await call('POST', `${s}/window`, { handle })
    const run = (script) => call('POST', `${s}/execute/sync`, { script, args: [] })
    // The login view is painted before the application has loaded: wait until the application
    // has taken it over, so that its code counts.
    const loaded = "return document.documentElement.dataset.consoleReady === '1' && location.hash === '#/login' && !document.getElementById('prepaint')"
    for (let i = 0; i < 600 && !(await run(loaded)); i++) await sleep(50)
    // Resource timing leaves custom-scheme loads out; the document says what it loaded: the entry
    // script, the chunks and style sheets Vite's preloader linked for the route, and the images.
    const urls = await run(
      "return [location.href, ...[...document.querySelectorAll('script[src], link[href], img[src]')]" +
        ".map(e => e.src || e.href), ...performance.getEntriesByType('resource').map(e => e.name)]")
    await call('DELETE', s)
    return urls
  } finally {
    driver.kill('SIGTERM')
    stop()
    rmQuietly(dir)
  }
}

const stripped = strippedSize(shellBinary)
const urls = await loginResources()
// What the shell embeds (the build's own copy of the console).
const dist = path.join(build, 'src', 'console-dist')
const seen = new Set()
let raw = 0, packed = 0
for (const u of urls) {
  const url = new URL(u)
  if (url.protocol !== 'vantory:') continue
  let p = url.pathname === '/' ? '/index.html' : url.pathname
  if (seen.has(p)) continue
  seen.add(p)
  const bytes = fs.readFileSync(path.join(dist, p))
  const br = zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } })
  raw += bytes.length
  packed += br.length
  console.log(`  ${p}: ${(bytes.length / KB).toFixed(1)} KB → ${(br.length / KB).toFixed(1)} KB`)
}
console.log(`login route: ${seen.size} files, ${(raw / KB).toFixed(1)} KB raw, ${(packed / KB).toFixed(1)} KB Brotli (goal ≤ 80 KB, ${(packed / (80 * KB)).toFixed(2)} of it)`)
console.log(`stripped shell with embedded console: ${(stripped / MB).toFixed(2)} MB (goal ≤ 4 MB)`)
console.log(`ratio stripped size / 4 MB goal: ${(stripped / (4 * MB)).toFixed(2)}`)
