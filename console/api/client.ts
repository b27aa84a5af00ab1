import type { AxiosAdapter, AxiosError, AxiosInstance, AxiosResponse, InternalAxiosRequestConfig } from 'axios'

/** The built-in management server, replaceable only through `vantory_server_url`. */
export const DEFAULT_SERVER_URL: string = __DEFAULT_SERVER_URL__

export const SERVER_URL_KEY = 'vantory_server_url'
export const TIME_LIMIT_MS = 15000

/** Base URL resolved anew for every request: a stored value counts only when it starts with "https://". */
export function getApiBase(): string {
  let stored: string | null = null
  try {
    stored = localStorage.getItem(SERVER_URL_KEY)
  } catch {
    stored = null
  }
  if (stored && stored.startsWith('https://')) return stored
  return DEFAULT_SERVER_URL
}

/** Joins base and path with exactly one slash: up to two trailing slashes of the base and all leading slashes of the path go. */
export function joinUrl(base: string, path: string): string {
  const b = base.replace(/\/{1,2}$/, '')
  const p = path.replace(/^\/+/, '')
  return `${b}/${p}`
}

export type QueryValue = string | number | boolean | null | undefined | ReadonlyArray<string | number | boolean>
export type Query = Record<string, QueryValue>

function encodeQueryPart(value: string): string {
  return encodeURIComponent(value)
    .replace(/%3A/gi, ':')
    .replace(/%24/g, '$')
    .replace(/%2C/gi, ',')
    .replace(/%20/g, '+')
}

/** name=value pairs in the given order; null/undefined left out, lists as repeated plain names. */
export function encodeQuery(params: Query | undefined): string {
  if (!params) return ''
  const parts: string[] = []
  for (const [name, value] of Object.entries(params)) {
    if (value === null || value === undefined) continue
    const values = Array.isArray(value) ? value : [value]
    for (const v of values) {
      if (v === null || v === undefined) continue
      parts.push(`${encodeQueryPart(name)}=${encodeQueryPart(String(v))}`)
    }
  }
  return parts.join('&')
}

/** Hooks the session store and router install at start, so the client does not import them. */
export interface ClientHooks {
  token: () => string
  /**
   * Ends the session and replaces the route with the login view; settles when that navigation
   * has. Called only for a 401 to a request that carried the token `token()` still answers.
   */
  onUnauthorized: () => Promise<unknown>
}
let hooks: ClientHooks = { token: () => '', onUnauthorized: async () => undefined }
export function installClientHooks(h: ClientHooks): void {
  hooks = h
}

/** Set while the reaction to a 401 is navigating to the login view. */
let returningToLogin = false

const isLogin = (url: string | undefined) => (url ?? '').includes('packer_login')

/** Ends the session once for any number of 401 answers that arrive while the return is under way. */
function returnToLogin(): void {
  returningToLogin = true
  let settled: Promise<unknown>
  try {
    settled = Promise.resolve(hooks.onUnauthorized())
  } catch (e) {
    settled = Promise.reject(e)
  }
  settled
    .catch(() => undefined)
    .finally(() => {
      returningToLogin = false
    })
}

/**
 * Where tests stand in for the network: an adapter set here answers every request in place of the
 * browser's. `getUri` gives the full address a request goes to.
 */
export const transport: { adapter?: AxiosAdapter; getUri: (config: InternalAxiosRequestConfig) => string } = {
  adapter: undefined,
  getUri: () => {
    throw new Error('no request has been made yet')
  },
}

// The HTTP library is loaded with the first request rather than with the login view, which sends
// nothing until the operator signs in: it is the largest piece of the entry otherwise.
let loaded: Promise<AxiosInstance> | null = null
function http(): Promise<AxiosInstance> {
  loaded ??= import('axios').then(({ default: axios, AxiosHeaders }) => {
    const browser = axios.getAdapter(axios.defaults.adapter)
    const instance = axios.create({
      timeout: TIME_LIMIT_MS,
      headers: { 'Content-Type': 'application/json' },
      paramsSerializer: { serialize: (p) => encodeQuery(p as Query) },
      // A body that is not JSON stays plain text instead of raising an error of its own.
      transitional: { silentJSONParsing: true, forcedJSONParsing: true },
      adapter: (config) => (transport.adapter ?? browser)(config),
    })
    transport.getUri = (config) => instance.getUri(config)

    instance.interceptors.request.use((config: InternalAxiosRequestConfig) => {
      const path = config.url ?? ''
      config.baseURL = undefined
      config.url = joinUrl(getApiBase(), path)
      const headers = AxiosHeaders.from(config.headers)
      const token = hooks.token()
      // The login never carries a token, even while one is held.
      if (isLogin(path)) headers.delete('Authorization')
      else if (token) headers.set('Authorization', `Bearer ${token}`)
      if (config.data === undefined || config.data === null) headers.delete('Content-Type')
      config.headers = headers
      return config
    })

    instance.interceptors.response.use(
      (r) => r,
      (error: AxiosError) => {
        const status = error.response?.status
        const headers = AxiosHeaders.from(error.config?.headers ?? {})
        // Only the session that sent the request can be ended by its answer: an upload started
        // under an earlier sign-in (uploads have no time limit) must not sign out a newer one.
        const current = hooks.token()
        const carriedCurrent = current !== '' && headers.get('Authorization') === `Bearer ${current}`
        if (
          status === 401 &&
          carriedCurrent &&
          !returningToLogin &&
          !isLogin(error.config?.url) &&
          !headers.has('X-Session-Check')
        ) {
          returnToLogin()
        }
        // The caller always gets its failure, whether or not the session ended.
        return Promise.reject(error)
      },
    )
    return instance
  })
  return loaded
}

export interface RequestOptions {
  params?: Query
  headers?: Record<string, string>
}

export const apiClient = {
  get<T = any>(path: string, opts: RequestOptions = {}): Promise<AxiosResponse<T>> {
    return http().then((h) => h.get<T>(path, { params: opts.params, headers: opts.headers }))
  },
  delete<T = any>(path: string, opts: RequestOptions = {}): Promise<AxiosResponse<T>> {
    return http().then((h) => h.delete<T>(path, { params: opts.params, headers: opts.headers }))
  },
  post<T = any>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<AxiosResponse<T>> {
    return http().then((h) => h.post<T>(path, body, { headers: opts.headers }))
  },
  put<T = any>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<AxiosResponse<T>> {
    return http().then((h) => h.put<T>(path, body, { headers: opts.headers }))
  },
  patch<T = any>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<AxiosResponse<T>> {
    return http().then((h) => h.patch<T>(path, body, { headers: opts.headers }))
  },
  /** multipart/form-data with no time limit; progress in whole percent, only when the total is known. */
  upload<T = any>(path: string, form: FormData, onProgress?: (percent: number) => void): Promise<AxiosResponse<T>> {
    return http().then((h) =>
      h.post<T>(path, form, {
        timeout: 0,
        headers: { 'Content-Type': 'multipart/form-data' },
        onUploadProgress: (e) => {
          if (onProgress && e.total) onProgress(Math.round((e.loaded / e.total) * 100))
        },
      }),
    )
  },
}

