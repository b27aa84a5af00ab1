/**
 * How a view words a failed request: a plain text is the fallback behind the server's `detail`
 * (the usual rule); `{ fixed }` is for the requests whose behaviour shows only their own text,
 * whatever the server said.
 */
export type FailureRule = string | { fixed: string }

/** The server's `detail` when it answered with a non-empty text, else the view's own fallback. */
export function errorText(err: unknown, rule: FailureRule): string {
  if (typeof rule !== 'string') return rule.fixed
  const detail = (err as { response?: { data?: unknown } } | null)?.response?.data
  if (detail && typeof detail === 'object') {
    const d = (detail as { detail?: unknown }).detail
    if (typeof d === 'string' && d.trim() !== '') return d
  }
  return rule
}
