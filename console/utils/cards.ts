import { serverTimeText } from './serverTime'
import type { TagType } from './plainTag'

export type CardStatus = 'unused' | 'used' | 'expired' | 'banned'

/** Label and tag colour of a card status; unknown values show themselves in grey. */
export function statusTag(status: unknown): { label: string; type: TagType } {
  switch (status) {
    case 'unused':
      return { label: '未使用', type: 'info' }
    case 'used':
      return { label: '已激活', type: 'success' }
    case 'expired':
      return { label: '已过期', type: 'warning' }
    case 'banned':
      return { label: '已封禁', type: 'danger' }
    default:
      return { label: status === null || status === undefined ? '' : String(status), type: 'info' }
  }
}

export const STATUS_OPTIONS: ReadonlyArray<{ value: CardStatus; label: string }> = [
  { value: 'unused', label: '未使用' },
  { value: 'used', label: '已激活' },
  { value: 'expired', label: '已过期' },
  { value: 'banned', label: '已封禁' },
]

export const UNIT_LABELS: Readonly<Record<string, string>> = { hour: '小时', day: '天', permanent: '永久' }

/** "永久" for permanent cards, else "{value} {unit}" with "-" for a missing value. */
export function durationText(unit: unknown, value: unknown): string {
  if (unit === 'permanent') return '永久'
  const u = typeof unit === 'string' ? (UNIT_LABELS[unit] ?? unit) : ''
  const v = value === null || value === undefined || value === '' ? '-' : String(value)
  return `${v} ${u}`
}

/** "{count} / {limit}" with "∞" for an unlimited (null or absent) limit. */
export function unbindText(count: unknown, limit: unknown): string {
  const c = count === null || count === undefined ? 0 : count
  const l = limit === null || limit === undefined ? '∞' : String(limit)
  return `${c} / ${l}`
}

/**
 * "到期时间": the expiry as `time` writes it (local time in the system locale's form by default).
 * A card without one yet is "永久" only when it is permanent; a finite card nobody has activated
 * reads "激活后计时", since its time starts at activation.
 */
export function expiryText(
  card: { duration_unit?: unknown; expire_date?: unknown },
  time: (value: unknown) => string = (v) => serverTimeText(v, ''),
): string {
  const v = card.expire_date
  if (v !== null && v !== undefined && v !== '') return time(v)
  return card.duration_unit === 'permanent' ? '永久' : '激活后计时'
}

export interface CardFilters {
  software_id?: number | null
  status?: string | null
  keyword: string
}

/** The list query: each filter only when set (a keyword of spaces counts as set), then paging. */
export function cardsQuery(f: CardFilters, page: number, pageSize: number): Record<string, string | number> {
  const q: Record<string, string | number> = {}
  if (f.software_id !== null && f.software_id !== undefined) q.software_id = f.software_id
  if (f.status) q.status = f.status
  if (f.keyword !== '') q.keyword = f.keyword
  q.page = page
  q.page_size = pageSize
  return q
}

export function hasActiveFilter(f: CardFilters): boolean {
  return (f.software_id !== null && f.software_id !== undefined) || !!f.status || f.keyword !== ''
}

export interface GenerationForm {
  software_id: number | null
  count: number
  duration_unit: 'hour' | 'day' | 'permanent'
  duration_value: number
  unlimited: boolean
  unbind_limit: number
  prefix: string
  remarks: string
}

export function defaultGenerationForm(): GenerationForm {
  return {
    software_id: null,
    count: 10,
    duration_unit: 'day',
    duration_value: 30,
    unlimited: true,
    unbind_limit: 0,
    prefix: '',
    remarks: '',
  }
}

/** The generation request: no duration for permanent cards, no limit while unlimited, no empty texts. */
export function generationBody(f: GenerationForm): Record<string, unknown> {
  const body: Record<string, unknown> = {
    software_id: f.software_id,
    count: f.count,
    duration_unit: f.duration_unit,
  }
  if (f.duration_unit !== 'permanent') body.duration_value = f.duration_value
  if (!f.unlimited) body.unbind_limit = f.unbind_limit
  if (f.prefix !== '') body.prefix = f.prefix
  if (f.remarks !== '') body.remarks = f.remarks
  return body
}

/** A limit as the edit and batch requests send it: null while "不限" is ticked. */
export function limitValue(unlimited: boolean, limit: number | null | undefined): number | null {
  return unlimited ? null : (limit ?? 0)
}

export function batchUnbindBody(ids: number[], unlimited: boolean, limit: number | null | undefined) {
  return { card_ids: ids, unbind_limit: limitValue(unlimited, limit) }
}

/** The batch first-IP ban toast: parts joined with "、", zero counts of the optional parts left out. */
export function firstIpBanText(data: unknown): string {
  const d = (data ?? {}) as Record<string, unknown>
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0)
  const parts = [`新增封禁 ${n(d.banned)} 个IP`]
  if (n(d.already_exists) !== 0) parts.push(`${n(d.already_exists)} 个已在黑名单`)
  if (n(d.skipped_no_ip) !== 0) parts.push(`${n(d.skipped_no_ip)} 张未激活已跳过`)
  return parts.join('、')
}

/** The single-row first-IP ban outcome: a success, an information toast, or nothing. */
export function rowFirstIpOutcome(data: unknown, ip: string): { kind: 'success' | 'info'; text: string } | null {
  const d = (data ?? {}) as Record<string, unknown>
  if (Number(d.banned) > 0) return { kind: 'success', text: `IP 「${ip}」 已加入黑名单` }
  if (Number(d.already_exists) > 0) return { kind: 'info', text: `IP 「${ip}」 已在黑名单中` }
  return null
}

/** What the cards view offers an operator, from the session's permission test. */
export interface CardAbilities {
  create: boolean
  edit: boolean
  ban: boolean
  remove: boolean
  blacklist: boolean
}

export function cardAbilities(has: (p: string) => boolean): CardAbilities {
  return {
    create: has('card_create'),
    edit: has('card_edit'),
    ban: has('card_ban'),
    remove: has('card_delete'),
    blacklist: has('blacklist_manage'),
  }
}

/** The row's more-actions menu items, in order. */
export function rowMenuItems(a: CardAbilities, firstIp: unknown): string[] {
  const items: string[] = []
  if (a.edit) items.push('重置机器码', '重置解绑次数')
  items.push('复制卡密')
  if (a.blacklist && typeof firstIp === 'string' && firstIp !== '') items.push('封禁首次IP')
  if (a.remove) items.push('删除卡密')
  return items
}

/** The batch bar's "更多操作" menu items, in order (empty: no menu button). */
export function batchMenuItems(a: CardAbilities): string[] {
  const items: string[] = []
  if (a.edit) items.push('设置备注', '设置解绑上限')
  if (a.blacklist) items.push('封禁选中卡密的首次IP')
  return items
}
