// ISO 8601 date-times from the server. A text without a zone offset is local time; the built-in
// Date parser would read a date-only text as UTC and accepts odd forms ("build 7" is a date to it,
// and 2026-02-30 rolls over into March), so the fields are read and checked here.
const ISO =
  /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$/

/** The instant a server date-time text names, or null when it is empty or not a valid date-time. */
export function parseServerTime(text: unknown): Date | null {
  if (typeof text !== 'string') return null
  const m = ISO.exec(text.trim())
  if (!m) return null
  const [y, mo, d, h = 0, mi = 0, s = 0] = [m[1], m[2], m[3], m[4], m[5], m[6]].map((v) =>
    v === undefined ? undefined : Number(v),
  ) as number[]
  const ms = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return null
  const zone = m[8]
  let date: Date
  if (zone === undefined) {
    date = new Date(y, mo - 1, d, h, mi, s, ms)
    if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null
  } else {
    let offsetMin = 0
    if (zone !== 'Z' && zone !== 'z') {
      const sign = zone[0] === '-' ? -1 : 1
      const digits = zone.slice(1).replace(':', '')
      const oh = Number(digits.slice(0, 2))
      const om = Number(digits.slice(2) || '0')
      if (oh > 23 || om > 59) return null
      offsetMin = sign * (oh * 60 + om)
    }
    const check = new Date(Date.UTC(y, mo - 1, d))
    if (check.getUTCMonth() !== mo - 1 || check.getUTCDate() !== d) return null
    date = new Date(Date.UTC(y, mo - 1, d, h, mi, s, ms) - offsetMin * 60000)
  }
  return Number.isNaN(date.getTime()) ? null : date
}

/**
 * A server date-time in the local time zone, in the system locale's date-and-time form. Missing or
 * empty values give `empty`; a text that is not a valid date-time is shown as received, so an odd
 * server value is never dressed up as a different date.
 */
export function serverTimeText(value: unknown, empty: string, locale?: string): string {
  if (value === null || value === undefined || value === '') return empty
  const t = parseServerTime(value)
  return t ? t.toLocaleString(locale) : String(value)
}
