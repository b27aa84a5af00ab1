// Rules of the sub-account creation form and its e-mail code request.

export interface CreateForm {
  username: string
  email: string
  password: string
  code: string
  permissions: string[]
}

export type CreateCheck =
  | { ok: true; body: { username: string; email: string; password: string; code: string; permissions: string[] } }
  | { ok: false; warning: string }

/**
 * Trims the name, e-mail and code and applies the checks in their fixed order. The password goes
 * as typed, as the login sends it: trimmed here, one made with spaces around it could never sign
 * in. Its length is counted in characters, not UTF-16 units (an emoji is one).
 */
export function checkCreateForm(f: CreateForm): CreateCheck {
  const username = f.username.trim()
  const email = f.email.trim()
  const password = f.password
  const code = f.code.trim()
  if (!username || !email || !password.trim() || !code) return { ok: false, warning: '用户名、邮箱、密码、验证码均必填' }
  if (!email.includes('@')) return { ok: false, warning: '邮箱格式无效' }
  if (Array.from(password).length < 6) return { ok: false, warning: '密码至少 6 位' }
  return { ok: true, body: { username, email, password, code, permissions: [...f.permissions] } }
}

export const DEFAULT_COOLDOWN = 60

/** Whole seconds of a cool-down; a value that is not a number, or 0, means the default 60. */
function secondsOr60(n: number): number {
  return Number.isFinite(n) && n !== 0 ? Math.ceil(n) : DEFAULT_COOLDOWN
}

/** Seconds to wait after a code was sent: the server's `cooldown_seconds`, or 60 when absent or 0. */
export function cooldownAfterSend(data: unknown): number {
  const raw = (data as { cooldown_seconds?: unknown } | null)?.cooldown_seconds
  return secondsOr60(raw === null || raw === undefined || raw === '' ? NaN : Number(raw))
}

export interface CodeFailure {
  message: string
  /** Seconds to block the button for, or 0 for none. */
  cooldown: number
}

/**
 * What a failed code request shows. The server may answer `detail` as an object with
 * `message` and `retry_after` (a number or numeric text) when it throttles the address.
 */
export function codeFailure(err: unknown): CodeFailure {
  const data = (err as { response?: { data?: unknown } } | null)?.response?.data
  const detail = data && typeof data === 'object' ? (data as { detail?: unknown }).detail : undefined
  if (detail && typeof detail === 'object' && !Array.isArray(detail) && 'message' in detail) {
    const d = detail as { message?: unknown; retry_after?: unknown }
    const message = String(d.message ?? '') || '发送失败'
    const r = d.retry_after
    const present = (typeof r === 'number' && r !== 0) || (typeof r === 'string' && r !== '')
    if (!present) return { message, cooldown: 0 }
    return { message, cooldown: secondsOr60(Number(r)) }
  }
  if (typeof detail === 'string' && detail.trim() !== '') return { message: detail, cooldown: 0 }
  return { message: '发送失败', cooldown: 0 }
}
