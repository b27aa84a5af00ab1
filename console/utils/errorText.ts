/** The server's `detail` when it answered with a non-empty text, else the view's own fallback. */
export function errorText(err: unknown, fallback: string): string {
  const detail = (err as { response?: { data?: unknown } } | null)?.response?.data
  if (detail && typeof detail === 'object') {
    const d = (detail as { detail?: unknown }).detail
    if (typeof d === 'string' && d.trim() !== '') return d
  }
  return fallback
}
