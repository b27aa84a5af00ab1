/** The rights a tenant can grant to a sub-account, in the order the dialogs list them. */
export const PermissionCatalogue: ReadonlyArray<{ key: string; label: string }> = [
  { key: 'card_create', label: '生成卡密' },
  { key: 'card_edit', label: '编辑卡密(备注/解绑/解绑上限)' },
  { key: 'card_ban', label: '封禁/解封卡密' },
  { key: 'card_delete', label: '删除卡密' },
  { key: 'blacklist_manage', label: '黑名单管理' },
]

function parse(raw: string): unknown {
  try {
    return JSON.parse(raw)
  } catch {
    return undefined
  }
}

/** The "权限" column: raw keys joined by ", ", "无" for nothing, unreadable text as it is. */
export function permissionText(raw: string | null | undefined): string {
  if (!raw) return '无'
  const parsed = parse(raw)
  if (parsed === undefined) return raw
  if (Array.isArray(parsed)) return parsed.length ? parsed.join(', ') : '无'
  return raw
}

/**
 * The keys to preset in the permission dialog. Unknown keys are kept so that saving
 * sends them back unchanged; unreadable text presets nothing.
 */
export function permissionKeys(raw: string | null | undefined): string[] {
  if (!raw) return []
  const parsed = parse(raw)
  return Array.isArray(parsed) ? parsed.map((k) => String(k)) : []
}
