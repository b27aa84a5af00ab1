// Card export: walking every card of a filter page by page, and the CSV and TXT text written of
// each page. Pure functions; the view adds the dialog, the shell's file and the toasts.
import type { CardRecord } from '../api/types'
import { durationText, expiryText, statusTag } from './cards'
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
 * One CSV field (RFC 4180), quoted also on `;` and tab, where spreadsheets of other locales split.
 * A value a spreadsheet would run as a formula (=, +, -, @ first, also after leading white space,
 * or a tab, CR or LF first) gets a leading apostrophe. Every cell goes through it: keys, remarks
 * and hardware codes come from outside, and so does any status, unit or time the console does not
 * know, which it writes as received.
 */
export function csvField(value: unknown): string {
  let s = value === null || value === undefined ? '' : String(value)
  if (/^(?:[=+\-@\t\r\n]|\s+[=+\-@])/.test(s)) s = `'${s}`
  return /[",;\t\r\n]|^\s|\s$/.test(s) ? `"${s.replace(/"/g, '""')}"` : s
}

export const CSV_HEADER = [
  '卡密',
  '软件',
  '状态',
  '时长',
  '已解绑次数',
  '解绑上限',
  'HWID',
  '首次IP',
  '创建时间',
  '激活时间',
  '到期时间',
  '备注',
] as const

/** A count as a plain number for a program to read; a value that is no count is kept as received. */
const plainCount = (v: unknown) => (v === null || v === undefined ? '' : String(v))

/**
 * One card as a CSV line (CRLF-ended). Unbinds are two plain numbers (the limit empty when
 * unlimited) and times are YYYY-MM-DD HH:mm:ss, so that the file can be reconciled by a program.
 */
export function cardCsvLine(c: CardRecord): string {
  return `${[
    c.key,
    c.software_name,
    statusTag(c.status).label,
    durationText(c.duration_unit, c.duration_value),
    plainCount(c.unbind_count ?? 0),
    plainCount(c.unbind_limit),
    c.hwid,
    c.first_ip,
    exportTime(c.created_at, ''),
    exportTime(c.activated_at, ''),
    expiryText(c, (v) => exportTime(v, '')),
    c.remarks,
  ]
    .map(csvField)
    .join(',')}\r\n`
}

/**
 * The two export forms, written a page at a time: `head` once, then `lines` of each page in turn.
 * CSV: UTF-8 byte-order mark, a header row, CRLF line ends (what spreadsheets expect). TXT: one
 * card key a line, as the table shows it.
 */
export const EXPORT_FORMATS: Readonly<Record<ExportFormat, { head: string; lines: (cards: readonly CardRecord[]) => string }>> = {
  csv: { head: `\uFEFF${CSV_HEADER.join(',')}\r\n`, lines: (cards) => cards.map(cardCsvLine).join('') },
  txt: { head: '', lines: (cards) => keysTxt(cards.map((c) => String(c.key))) },
}

/** The cards as a whole CSV file. */
export function cardsCsv(cards: readonly CardRecord[]): string {
  return EXPORT_FORMATS.csv.head + EXPORT_FORMATS.csv.lines(cards)
}

/** One card key a line. */
export function keysTxt(keys: readonly string[]): string {
  return keys.length === 0 ? '' : `${keys.join('\n')}\n`
}

// What the shell's file-name rule refuses (src/lib/save_file.cpp): controls, path and Windows
// characters, look-alike slashes, bidirectional and invisible format characters; and a lone
// surrogate, which has no UTF-8 form at all.
const REFUSED_IN_NAMES =
  /[\u0000-\u001f\u007f-\u009f/\\:*?"<>|\u061c\u200b-\u200f\u2028-\u202e\u2044\u2060-\u2069\u2215\u2216\u2571\u29f8\u29f9\ufe68\ufeff\uff0f\uff3c\ufff9-\ufffb]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g

// The shell refuses a name longer than this many UTF-8 bytes (max_file_name_bytes in src/lib/save_file.h).
const MAX_FILE_NAME_BYTES = 255

const utf8Bytes = (codePoint: string): number => {
  const c = codePoint.codePointAt(0)!
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4
}

/**
 * A part of a file name: what the shell would refuse becomes "_"; at most 60 characters and
 * `maxBytes` UTF-8 bytes, cut between code points.
 */
function namePart(text: string | null | undefined, maxBytes: number): string {
  const t = (text ?? '').trim()
  if (t === '') return '全部'
  let part = ''
  let bytes = 0
  for (const c of Array.from(t.replace(REFUSED_IN_NAMES, '_')).slice(0, 60)) {
    bytes += utf8Bytes(c)
    if (bytes > maxBytes) break
    part += c
  }
  return part
}

/** 卡密-<instance or 全部>-<status or 全部>-YYYYMMDD-HHmmss.<ext>, within the shell's byte limit. */
export function exportFileName(instance: string | null | undefined, status: string | null | undefined, ext: ExportFormat, now: Date): string {
  const stamp = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}-${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`
  const statusLabel = status ? statusTag(status).label : ''
  const byteLength = (s: string) => new TextEncoder().encode(s).length
  // What the two parts may share; a status (normally a short label) takes at most half, the instance the rest.
  const room = MAX_FILE_NAME_BYTES - byteLength(`卡密---${stamp}.${ext}`)
  const statusPart = namePart(statusLabel, Math.floor(room / 2))
  return `卡密-${namePart(instance, room - byteLength(statusPart))}-${statusPart}-${stamp}.${ext}`
}

export interface CollectProgress {
  fetched: number
  total: number
}

export interface PagesWalked {
  /** how many distinct cards came in */
  count: number
  /** the filter's total as the first page reported it */
  firstTotal: number
  /** the total changed between pages, or the cards found differ from it */
  totalChanged: boolean
}

export interface Collected extends PagesWalked {
  /** the cards, in the server's order; empty when an `onPage` took them instead */
  cards: CardRecord[]
}

export class ExportCancelled extends Error {
  constructor() {
    super('cancelled')
  }
}

export interface WalkOptions {
  onProgress?: (p: CollectProgress) => void
  cancelled?: () => boolean
}

export interface CollectOptions extends WalkOptions {
  /**
   * Takes each page's new cards as they arrive; the collector then keeps none itself, so a
   * caller that needs only a little of each card (its id, a count) holds no more than that.
   */
  onPage?: (fresh: CardRecord[]) => void
}

/** Pages asked for ahead of the one being written. */
const PAGES_AHEAD = 2

/**
 * Every card of a filter, a page at a time: pages of EXPORT_PAGE_SIZE until `total` distinct
 * cards are in, a page comes back empty, or a page brings nothing new (a server that ignores
 * `page`). A card seen twice (rows moving between pages while cards are added) is handed on once.
 * `onPage` gets each page's new cards (pages with none are skipped) and may keep none of them;
 * the next pages are already asked for while it runs, so neither writing a page nor a request's
 * round trip leaves the server idle.
 */
export async function eachCardPage(
  fetchPage: (page: number, pageSize: number) => Promise<{ items: unknown; total: unknown }>,
  onPage: (cards: CardRecord[]) => void | Promise<void>,
  opts: WalkOptions = {},
): Promise<PagesWalked> {
  const seen = new Set<number | string>()
  let count = 0
  let firstTotal: number | null = null
  let total = 0
  let changed = false
  const ask = (page: number) => {
    if (opts.cancelled?.()) throw new ExportCancelled()
    const answer = fetchPage(page, EXPORT_PAGE_SIZE)
    // A page asked ahead whose turn never comes (cancel, a failed write) must not fail unheard.
    answer.catch(() => undefined)
    return answer
  }
  const inFlight: Array<ReturnType<typeof ask>> = []
  let asked = 0
  const askUpTo = (last: number) => {
    while (asked < last) inFlight.push(ask(++asked))
  }
  askUpTo(1)
  for (let page = 1; ; page++) {
    const answer = await inFlight.shift()!
    if (opts.cancelled?.()) throw new ExportCancelled()
    const items = Array.isArray(answer.items) ? (answer.items as CardRecord[]) : []
    const t = Number(answer.total)
    total = Number.isFinite(t) && t >= 0 ? t : total
    if (firstTotal === null) firstTotal = total
    else if (total !== firstTotal) changed = true
    const fresh: CardRecord[] = []
    for (const card of items) {
      const id = card?.id ?? card?.key
      if (id === undefined || seen.has(id)) continue
      seen.add(id)
      fresh.push(card)
    }
    count += fresh.length
    opts.onProgress?.({ fetched: count, total })
    const more = items.length > 0 && fresh.length > 0 && count < total
    // Up to PAGES_AHEAD pages on their way (the server's round trips overlap), but none past the
    // last page the total and the page size the server honours call for.
    if (more) askUpTo(Math.max(page + 1, Math.min(page + PAGES_AHEAD, Math.ceil(total / items.length))))
    if (fresh.length > 0) await onPage(fresh)
    if (!more) break
  }
  return { count, firstTotal: firstTotal ?? 0, totalChanged: changed || count !== (firstTotal ?? 0) }
}

/** Every card of a filter, kept or handed to `onPage` a page at a time; see `eachCardPage`. */
export async function collectCards(
  fetchPage: (page: number, pageSize: number) => Promise<{ items: unknown; total: unknown }>,
  opts: CollectOptions = {},
): Promise<Collected> {
  const cards: CardRecord[] = []
  const take = opts.onPage ?? ((page: CardRecord[]) => void cards.push(...page))
  const walked = await eachCardPage(fetchPage, take, opts)
  return { cards, ...walked }
}
