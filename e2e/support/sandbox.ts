// One sandbox management server per test file: a fresh data folder, a free port, the test hooks,
// and the console's static origin allowed for CORS. Requests from the tests go over real HTTPS,
// trusting exactly the certificate the sandbox made.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { request as httpsRequest } from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { sandboxBinary } from './paths'

export const DEMO_PASSWORD = 'vantory123'

export interface Fault {
  method: string
  path: string
  status?: number
  detail?: string
  delay_ms?: number
  raw_body?: string | null
  count?: number
}

export interface ApiAnswer<T = any> {
  status: number
  body: T
}

export interface Sandbox {
  url: string
  port: number
  cert: string
  dataDir: string
  /** everything the sandbox printed so far */
  output(): string
  /** plain HTTPS request to the sandbox; a JSON body is sent as JSON */
  request<T = any>(method: string, path: string, opts?: { body?: unknown; token?: string; form?: FormParts }): Promise<ApiAnswer<T>>
  /** signs in through the API and returns the token */
  tokenFor(username: string, password?: string): Promise<string>
  fault(f: Fault): Promise<void>
  clearFaults(): Promise<void>
  expireTokens(username?: string): Promise<void>
  /** the last code mailed to `email`; waits a little for it, fails when none arrives */
  mailCode(email: string): Promise<string>
  stop(): Promise<void>
}

/** A multipart body: text fields and files. */
export interface FormParts {
  fields?: Record<string, string>
  files?: Record<string, { name: string; content: Buffer; type?: string }>
}

function multipart(form: FormParts): { body: Buffer; type: string } {
  const boundary = `----vantory-e2e-${Math.random().toString(16).slice(2)}`
  const chunks: Buffer[] = []
  for (const [k, v] of Object.entries(form.fields ?? {})) {
    chunks.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${k}"\r\n\r\n${v}\r\n`))
  }
  for (const [k, f] of Object.entries(form.files ?? {})) {
    chunks.push(
      Buffer.from(
        `--${boundary}\r\nContent-Disposition: form-data; name="${k}"; filename="${f.name}"\r\n` +
          `Content-Type: ${f.type ?? 'application/octet-stream'}\r\n\r\n`,
      ),
    )
    chunks.push(f.content, Buffer.from('\r\n'))
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`))
  return { body: Buffer.concat(chunks), type: `multipart/form-data; boundary=${boundary}` }
}

async function waitForReadyFile(file: string, proc: ChildProcess, output: () => string, ms = 30000) {
  const until = Date.now() + ms
  while (Date.now() < until) {
    if (proc.exitCode !== null || proc.signalCode !== null) {
      throw new Error(`vantory-sandbox ended before it was ready (exit ${proc.exitCode ?? proc.signalCode}):\n${output()}`)
    }
    if (existsSync(file)) {
      try {
        return JSON.parse(readFileSync(file, 'utf8')) as { url: string; port: number; cert: string }
      } catch {
        /* written atomically, but be patient with a half-read anyway */
      }
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`vantory-sandbox was not ready within ${ms} ms:\n${output()}`)
}

export async function startSandbox(allowOrigins: string[]): Promise<Sandbox> {
  if (!existsSync(sandboxBinary)) {
    throw new Error(`${sandboxBinary} is missing: build it first (scripts/build; VANTORY_BUILD_DIR selects the build folder)`)
  }
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'vantory-e2e-'))
  const readyFile = path.join(dataDir, 'ready.json')
  // A low hashing cost for the suites' many sign-ins; operators' sandboxes keep 600 000.
  const args = ['--data', dataDir, '--port', '0', '--ready-file', readyFile, '--test-hooks', '--password-iterations', '1000']
  for (const o of allowOrigins) args.push('--allow-origin', o)
  const proc = spawn(sandboxBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  proc.stdout!.on('data', (d) => (out += d))
  proc.stderr!.on('data', (d) => (out += d))
  const output = () => out

  let ready: { url: string; port: number; cert: string }
  try {
    ready = await waitForReadyFile(readyFile, proc, output)
  } catch (e) {
    proc.kill('SIGKILL')
    rmSync(dataDir, { recursive: true, force: true })
    throw e
  }
  const ca = readFileSync(ready.cert)

  const request = <T = any>(
    method: string,
    p: string,
    opts: { body?: unknown; token?: string; form?: FormParts } = {},
  ): Promise<ApiAnswer<T>> =>
    new Promise((resolve, reject) => {
      const headers: Record<string, string> = {}
      let payload: Buffer | undefined
      if (opts.form) {
        const m = multipart(opts.form)
        payload = m.body
        headers['Content-Type'] = m.type
      } else if (opts.body !== undefined) {
        payload = Buffer.from(JSON.stringify(opts.body))
        headers['Content-Type'] = 'application/json'
      }
      if (payload) headers['Content-Length'] = String(payload.length)
      if (opts.token) headers.Authorization = `Bearer ${opts.token}`
      const req = httpsRequest(new URL(p, ready.url), { method, headers, ca, timeout: 30000 }, (res) => {
        const chunks: Buffer[] = []
        res.on('data', (c) => chunks.push(c))
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8')
          let body: any = text
          try {
            body = text ? JSON.parse(text) : null
          } catch {
            /* not JSON: the text itself */
          }
          resolve({ status: res.statusCode ?? 0, body })
        })
      })
      req.on('timeout', () => req.destroy(new Error(`${method} ${p}: no answer within 30 s`)))
      req.on('error', reject)
      req.end(payload)
    })

  const hook = async (method: string, p: string, body?: unknown) => {
    const r = await request(method, p, { body })
    if (r.status < 200 || r.status > 299) throw new Error(`${method} ${p} answered ${r.status}: ${JSON.stringify(r.body)}`)
    return r
  }

  return {
    url: ready.url,
    port: ready.port,
    cert: ready.cert,
    dataDir,
    output,
    request,
    async tokenFor(username, password = DEMO_PASSWORD) {
      const r = await request('POST', '/api/packer_login', { body: { username, password } })
      if (r.status !== 200 || r.body?.code !== 0) throw new Error(`sign-in of ${username} refused: ${JSON.stringify(r.body)}`)
      return r.body.token as string
    },
    async fault(f) {
      await hook('POST', '/__test__/fault', { count: 1, ...f })
    },
    async clearFaults() {
      await hook('POST', '/__test__/clear-faults')
    },
    async expireTokens(username) {
      await hook('POST', '/__test__/expire-tokens', username === undefined ? {} : { username })
    },
    async mailCode(email) {
      const until = Date.now() + 5000
      for (;;) {
        const r = await request('GET', `/__test__/mail?email=${encodeURIComponent(email)}`)
        if (r.status === 200 && typeof r.body?.code === 'string') return r.body.code
        if (Date.now() > until) throw new Error(`no code was mailed to ${email} (last answer ${r.status})`)
        await new Promise((res) => setTimeout(res, 100))
      }
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const ended = new Promise((r) => proc.once('exit', r))
        proc.kill('SIGTERM')
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000)
        await ended
        clearTimeout(timer)
      }
      rmSync(dataDir, { recursive: true, force: true })
    },
  }
}
