// Card export: collecting every card of a filter page by page, and the CSV and TXT files made of
// them. Pure functions; the view adds the dialog, the shell's save dialog and the toasts.
import type { CardRecord } from '../api/types'
import { durationText, statusTag, unbindText } from './cards'
import { parseServerTime } from './serverTime'

/** The largest page the server accepts; whether it honours it is never assumed. */
export const EXPORT_PAGE_SIZE = 500

export type ExportFormat = 'csv' | 'txt'

const pad = (n: number, w = 2) => String(n).padStart(w, '0')

/** A date-time as YYYY-MM-DD HH:mm:ss in local time; a text that is no date is kept as received. */
export function exportTime(value: unknown, empty: string): string {
  if (value === null || value === undefined || value === '') return empty
  const t = parseServerTime(value)
  if (!t) return String(value)
  return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())} ${pad(t.getHours())}:${pad(t.getMinutes())}:${pad(t.getSeconds())}`
}

/**
 * One CSV field (RFC 4180). A value a spreadsheet would run as a formula (=, +, -, @, tab,
 * carriage return first) gets a leading apostrophe: hardware codes and remarks come from outside
 * and must not become live formulas on the operator's machine.
 */
export function csvField(value: unknown, fromOutside = true): string {
  let s = value === null || value === undefined ? '' : String(value)
  if (fromOutside && /^[=+\-@\t\r]/.test(s)) s = `'${s}`
  return /[",\r\n]|^\s|\s$/.test(s) ? `"${s.replace(/"/g, '""')}"` : s
}

export const CSV_HEADER = ['卡密', '软件', '状态', '时长', '解绑', 'HWID', '首次IP', '到期时间', '备注'] as const

/** The cards as CSV: UTF-8 byte-order mark, a header row, CRLF line ends (what spreadsheets expect). */
export function cardsCsv(cards: readonly CardRecord[]): string {
  const lines = [CSV_HEADER.join(',')]
  for (const c of cards) {
    // The console's own texts (status, duration, unbinds, expiry) need no formula guard.
    lines.push(
      [
        csvField(c.key),
        csvField(c.software_name),
        csvField(statusTag(c.status).label),
        csvField(durationText(c.duration_unit, c.duration_value), false),
        csvField(unbindText(c.unbind_count, c.unbind_limit), false),
        csvField(c.hwid ?? ''),
        csvField(c.first_ip ?? ''),
        csvField(exportTime(c.expire_date, '永久'), false),
        csvField(c.remarks ?? ''),
      ].join(','),
    )
  }
  return `\uFEFF${lines.join('\r\n')}\r\n`
}

/** One card key a line. */
export function keysTxt(keys: readonly string[]): string {
  return keys.length === 0 ? '' : `${keys.join('\n')}\n`
}

/** A part of a file name: characters no desktop accepts in a name become "_". */
function namePart(text: string | null | undefined): string {
  const t = (text ?? '').trim()
  return t === '' ? '全部' : t.replace(/[\u0000-\u001f\u007f/\\:*?"<>|]/g, '_').slice(0, 60)
}

/** 卡密-<instance or 全部>-<status or 全部>-YYYYMMDD-HHmmss.<ext> */
export function exportFileName(instance: string | null | undefined, status: string | null | undefined, ext: ExportFormat, now: Date): string {
  const stamp = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}-${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`
  const statusLabel = status ? statusTag(status).label : ''
  return `卡密-${namePart(instance)}-${namePart(statusLabel)}-${stamp}.${ext}`
}

export interface CollectProgress {
  fetched: number
  total: number
}

export interface Collected {
  cards: CardRecord[]
  /** the filter's total as the first page reported it */
  firstTotal: number
  /** the total changed between pages, or the cards found differ from it */
  totalChanged: boolean
}

export class ExportCancelled extends Error {
  constructor() {
    super('cancelled')
  }
}

/**
 * Every card of a filter: pages of EXPORT_PAGE_SIZE until `total` distinct cards are in, a page
 * comes back empty, or a page brings nothing new (a server that ignores `page`). A card seen
 * twice (rows moving between pages while cards are added) is kept once.
 */
export async function collectCards(
  fetchPage: (page: number, pageSize: number) => Promise<{ items: unknown; total: unknown }>,
  opts: { onProgress?: (p: CollectProgress) => void; cancelled?: () => boolean } = {},
): Promise<Collected> {
  const seen = new Set<number | string>()
  const cards: CardRecord[] = []
  let firstTotal: number | null = null
  let total = 0
  let changed = false
  for (let page = 1; ; page++) {
    if (opts.cancelled?.()) throw new ExportCancelled()
    const answer = await fetchPage(page, EXPORT_PAGE_SIZE)
    if (opts.cancelled?.()) throw new ExportCancelled()
    const items = Array.isArray(answer.items) ? (answer.items as CardRecord[]) : []
    const t = Number(answer.total)
    total = Number.isFinite(t) && t >= 0 ? t : total
    if (firstTotal === null) firstTotal = total
    else if (total !== firstTotal) changed = true
    let fresh = 0
    for (const card of items) {
      const id = card?.id ?? card?.key
      if (id === undefined || seen.has(id)) continue
      seen.add(id)
      cards.push(card)
      fresh++
    }
    opts.onProgress?.({ fetched: cards.length, total })
    if (items.length === 0 || fresh === 0 || cards.length >= total) break
  }
  return { cards, firstTotal: firstTotal ?? 0, totalChanged: changed || cards.length !== (firstTotal ?? 0) }
}
