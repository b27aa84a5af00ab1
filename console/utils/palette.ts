// The command palette's entries and their order for what the operator typed: by the name itself,
// by its pinyin or by the pinyin's initials ("kmgl" finds 卡密管理). Loaded with the palette only:
// the pinyin dictionary is large and nothing before the first Ctrl+K needs it.
import { match } from 'pinyin-pro'

export type PaletteActionId = 'generate' | 'export' | 'check' | 'theme' | 'logout'

export type PaletteEntry =
  | { kind: 'view'; id: string; label: string; path: string }
  | { kind: 'action'; id: PaletteActionId; label: string }
  | { kind: 'card'; id: 'card'; label: string; keyword: string }

/** The actions offered from anywhere, in this order; generation needs `card_create`. */
export function paletteActions(canCreate: boolean): PaletteEntry[] {
  const all: PaletteEntry[] = [
    { kind: 'action', id: 'generate', label: '批量生成卡密' },
    { kind: 'action', id: 'export', label: '导出卡密' },
    { kind: 'action', id: 'check', label: '检查更新' },
    { kind: 'action', id: 'theme', label: '切换深色/浅色' },
    { kind: 'action', id: 'logout', label: '退出登录' },
  ]
  return canCreate ? all : all.filter((e) => e.id !== 'generate')
}

/** Where an entry is remembered among the recently used ones. */
export const entryKey = (e: PaletteEntry): string => `${e.kind}:${e.id}`

/**
 * How well `label` answers `query`; lower is better, null when it does not. The name itself
 * first (at its start, then anywhere), then its pinyin in one run (at the start, then anywhere),
 * then pinyin letters spread over the name.
 */
export function matchRank(label: string, query: string): number | null {
  const q = query.trim().toLowerCase()
  if (q === '') return 0
  const at = label.toLowerCase().indexOf(q)
  if (at === 0) return 0
  if (at > 0) return 1
  const compact = q.replace(/\s+/g, '')
  if (!/^[a-z]+$/.test(compact)) return null
  const hit = match(label, compact)
  if (!hit || hit.length === 0) return null
  const inOneRun = hit.every((i, n) => n === 0 || i === hit[n - 1] + 1)
  if (!inOneRun) return 4
  return hit[0] === 0 ? 2 : 3
}

/**
 * The entries that answer `query`, best first; among equals the most recently used first
 * (`recent`: entry keys, newest first), then the given order. Once something is typed, the card
 * lookup for it comes last.
 */
export function paletteResults(entries: readonly PaletteEntry[], query: string, recent: readonly string[]): PaletteEntry[] {
  const recency = (e: PaletteEntry) => {
    const i = recent.indexOf(entryKey(e))
    return i === -1 ? recent.length : i
  }
  const ranked = entries
    .map((entry, order) => ({ entry, order, rank: matchRank(entry.label, query) }))
    .filter((r): r is { entry: PaletteEntry; order: number; rank: number } => r.rank !== null)
    .sort((a, b) => a.rank - b.rank || recency(a.entry) - recency(b.entry) || a.order - b.order)
    .map((r) => r.entry)
  const text = query.trim()
  if (text !== '') ranked.push({ kind: 'card', id: 'card', label: `查找卡密「${text}」`, keyword: text })
  return ranked
}

/** `recent` with `key` moved to the front, at most `keep` long. */
export function remember(recent: readonly string[], key: string, keep = 20): string[] {
  return [key, ...recent.filter((k) => k !== key)].slice(0, keep)
}
