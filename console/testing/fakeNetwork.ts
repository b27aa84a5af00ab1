// Test helper: stands in for the network under the API client, recording what would go on the
// wire (method, full URL, headers, body, time limit) and answering like a server would.
import { AxiosError, AxiosHeaders, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios'
import { transport } from '../api/client'

export interface SentRequest {
  method: string
  url: string
  path: string
  headers: Record<string, string>
  body: unknown
  timeout: number
  config: InternalAxiosRequestConfig
}

export interface Answer {
  status?: number
  /** an object is sent as JSON; a string is sent verbatim (for bodies that are not JSON) */
  body?: unknown
}

/** A route handler: an answer, 'network' for no answer at all, or a promise of either. */
export type Handler = (req: SentRequest) => Answer | 'network' | Promise<Answer | 'network'>

export interface FakeNetwork {
  sent: SentRequest[]
  on(method: string, path: string, handler: Handler | Answer): void
  requests(method: string, path: string): SentRequest[]
  restore(): void
}

function lowerHeaders(h: unknown): Record<string, string> {
  const out: Record<string, string> = {}
  const json = AxiosHeaders.from(h as AxiosHeaders).toJSON() as Record<string, unknown>
  for (const [k, v] of Object.entries(json)) if (v !== undefined && v !== null && v !== false) out[k.toLowerCase()] = String(v)
  return out
}

export function fakeNetwork(): FakeNetwork {
  const previous = transport.adapter
  const routes: { method: string; path: string; handler: Handler }[] = []
  const sent: SentRequest[] = []

  transport.adapter = async (config: InternalAxiosRequestConfig): Promise<AxiosResponse> => {
    const url = transport.getUri(config)
    const parsed = new URL(url)
    let body: unknown = config.data
    if (typeof body === 'string') {
      try {
        body = JSON.parse(body)
      } catch {
        /* stays text */
      }
    }
    const req: SentRequest = {
      method: (config.method ?? 'get').toUpperCase(),
      url,
      path: parsed.pathname,
      headers: lowerHeaders(config.headers),
      body,
      timeout: config.timeout ?? 0,
      config,
    }
    // As the browser's XHR adapter does: a request without a body goes without a content type.
    if (config.data === undefined) delete req.headers['content-type']
    sent.push(req)
    const route = [...routes].reverse().find((r) => r.method === req.method && r.path === req.path)
    const answer = route ? await route.handler(req) : { status: 404, body: { detail: 'Not Found' } }
    if (answer === 'network') {
      throw new AxiosError('Network Error', AxiosError.ERR_NETWORK, config, {})
    }
    const status = answer.status ?? 200
    const data = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {})
    const response: AxiosResponse = { data, status, statusText: String(status), headers: {}, config, request: {} }
    if (status >= 200 && status < 300) return response
    throw new AxiosError(`Request failed with status code ${status}`, AxiosError.ERR_BAD_RESPONSE, config, {}, response)
  }

  return {
    sent,
    on(method, path, handler) {
      const h: Handler = typeof handler === 'function' ? handler : () => handler
      routes.push({ method: method.toUpperCase(), path, handler: h })
    },
    requests(method, path) {
      return sent.filter((r) => r.method === method.toUpperCase() && r.path === path)
    },
    restore() {
      transport.adapter = previous
    },
  }
}

/** A fake shell bridge: commands answered by the given functions, events delivered by `emit`. */
export function fakeShell(commands: Record<string, (args: Record<string, unknown>) => unknown>) {
  const listeners = new Map<string, Set<(e: { payload: unknown }) => void>>()
  const calls: { name: string; args: Record<string, unknown> }[] = []
  window.__VANTORY_SHELL__ = {
    async invoke(name: string, args?: Record<string, unknown>) {
      const a = args ?? {}
      calls.push({ name, args: a })
      const cmd = commands[name]
      if (!cmd) throw `unknown command ${name}`
      return await cmd(a)
    },
    async listen(event: string, handler: (e: { payload: unknown }) => void) {
      let set = listeners.get(event)
      if (!set) listeners.set(event, (set = new Set()))
      set.add(handler)
      return () => set.delete(handler)
    },
  }
  return {
    calls,
    emit(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h({ payload })
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
    remove() {
      delete window.__VANTORY_SHELL__
    },
  }
}
