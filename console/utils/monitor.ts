// Display rules of the system monitor. Every field of a snapshot may be absent, and a percent
// may arrive as text, so each rule decides for itself what counts as a number.

export type Level = 'low' | 'mid' | 'high'

/** The ten fields that the 3-second tick copies; everything else changes only on a full load. */
export const LIVE_FIELDS = [
  'cpu_percent',
  'ram_percent',
  'ram_used_mb',
  'ram_total_mb',
  'disk_percent',
  'disk_used_gb',
  'disk_total_gb',
  'uptime_str',
  'proc_start',
  'now_cn',
] as const

/** NaN for anything that does not read as a number (absent, blank, booleans, objects). */
export function readNumber(value: unknown): number {
  if (typeof value === 'number') return value
  if (typeof value === 'string' && value.trim() !== '') return Number(value)
  return Number.NaN
}

export function percentText(value: unknown): string {
  const n = readNumber(value)
  return Number.isFinite(n) ? `${n.toFixed(1)}%` : '—'
}

export function barWidth(value: unknown): number {
  const n = readNumber(value)
  if (Number.isNaN(n)) return 0
  return Math.min(100, Math.max(0, n))
}

/** Taken from the unrounded value, so 59.99 stays low although it reads 60.0%. */
export function level(value: unknown): Level {
  const n = readNumber(value)
  if (Number.isNaN(n)) return 'low'
  if (n >= 85) return 'high'
  if (n >= 60) return 'mid'
  return 'low'
}

/** A platform count as sent, "--" when absent; a 0 is a real count. */
export function countText(value: unknown): string {
  return value === undefined || value === null ? '--' : String(value)
}

export interface DbStatRow {
  table: string
  text: string
  /** true when the server sent a per-table error text instead of a count */
  error: boolean
}

export function dbStatRows(stats: unknown, locale?: string): DbStatRow[] {
  if (!stats || typeof stats !== 'object' || Array.isArray(stats)) return []
  return Object.entries(stats as Record<string, unknown>).map(([table, value]) =>
    typeof value === 'number'
      ? { table, text: value.toLocaleString(locale), error: false }
      : { table, text: String(value ?? ''), error: true },
  )
}

/** The CSS modifier of an event type's pill; unknown types get the bare pill. */
export function pillKind(eventType: unknown): string {
  if (eventType === undefined || eventType === null || eventType === '' || eventType === 'info') return 'info'
  if (eventType === 'error' || eventType === 'security' || eventType === 'warn') return eventType
  return 'plain'
}

/** Copies exactly the live fields of a tick's answer into the snapshot shown. */
export function copyLiveFields(target: Record<string, unknown>, source: Record<string, unknown>): void {
  for (const key of LIVE_FIELDS) target[key] = source[key]
}
