import { parseServerTime } from './serverTime'

/** A counter's number: missing or non-numeric counts as 0. */
export function toCount(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  return Number.isFinite(n) ? n : 0
}

const grouping = new Intl.NumberFormat('zh-CN')

/** Counter text: "--" before the first successful load, else the number with digit grouping. */
export function counterText(value: unknown, loaded: boolean): string {
  return loaded ? grouping.format(toCount(value)) : '--'
}

/** Detail row text: the value exactly as received, "--" before loading or when missing. */
export function rawText(value: unknown, loaded: boolean): string {
  if (!loaded || value === null || value === undefined || value === '') return '--'
  return String(value)
}

/** used/total as a percentage rounded half up to one decimal, no trailing zeros; 0 without cards. */
export function activationRate(used: unknown, total: unknown): string {
  const u = toCount(used)
  const t = toCount(total)
  if (t <= 0) return '0'
  // Tenths of a percent, rounded half up in integers so that 1/8 (12.5) or 2/3 never drift.
  const tenths = Math.floor((2 * u * 1000 + t) / (2 * t))
  return String(tenths / 10)
}

/** Axis label: names longer than 8 characters are cut to their first 7 and "…". */
export function axisLabel(name: string): string {
  const chars = Array.from(name)
  return chars.length > 8 ? `${chars.slice(0, 7).join('')}…` : name
}

/** Category of a distribution entry: its name, or "(未命名)" when empty or missing. */
export function entryName(name: unknown): string {
  return typeof name === 'string' && name !== '' ? name : '(未命名)'
}

const two = (n: number) => String(n).padStart(2, '0')

/** Event time: HH:MM:SS on today's date, MM-DD HH:MM otherwise, "--" when missing or invalid. */
export function eventTime(timestamp: unknown, now: Date = new Date()): string {
  const t = parseServerTime(timestamp)
  if (!t) return '--'
  const today =
    t.getFullYear() === now.getFullYear() && t.getMonth() === now.getMonth() && t.getDate() === now.getDate()
  const hm = `${two(t.getHours())}:${two(t.getMinutes())}`
  return today ? `${hm}:${two(t.getSeconds())}` : `${two(t.getMonth() + 1)}-${two(t.getDate())} ${hm}`
}

export type Tone = 'success' | 'danger' | 'warning' | 'info'

const EVENT_TAGS: Record<string, { label: string; tone: Tone }> = {
  info: { label: '信息', tone: 'success' },
  error: { label: '错误', tone: 'danger' },
  warn: { label: '警告', tone: 'warning' },
  warning: { label: '警告', tone: 'warning' },
  security: { label: '安全', tone: 'warning' },
  perm_change: { label: '权限', tone: 'info' },
  audit: { label: '审计', tone: 'info' },
}

/** Label and colour of an event type; unknown types show themselves in green, none reads "信息". */
export function eventTag(type: unknown): { label: string; tone: Tone } {
  if (typeof type !== 'string' || type === '') return EVENT_TAGS.info
  return Object.prototype.hasOwnProperty.call(EVENT_TAGS, type) ? EVENT_TAGS[type] : { label: type, tone: 'success' }
}
