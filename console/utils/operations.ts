// Small rules of the superadmin's tenant, device-ban and maintenance views.

export interface TenantEditForm {
  username: string
  email: string
  is_active: boolean
}

/**
 * Only what the dialog changed from the row it was opened for: the active state as loaded, sent
 * back, would switch on again a tenant switched off meanwhile. A text counts when something is
 * left after trimming (an empty field means "unchanged"); the e-mail always starts empty.
 */
export function tenantEditBody(
  form: TenantEditForm,
  loaded: { username: string; is_active: boolean },
): Record<string, unknown> {
  const body: Record<string, unknown> = {}
  const username = form.username.trim()
  if (username && username !== loaded.username) body.username = username
  const email = form.email.trim()
  if (email) body.email = email
  if (form.is_active !== loaded.is_active) body.is_active = form.is_active
  return body
}

/** The three dots are always added, even to a fingerprint shorter than 16 characters. */
export function removeDeviceQuestion(fingerprint: string): string {
  return `移除设备「${Array.from(fingerprint ?? '').slice(0, 16).join('')}...」？`
}

export function maintenanceBadge(items: ReadonlyArray<{ enabled?: unknown }>): { count: number; text: string } {
  const count = items.filter((i) => i.enabled === true).length
  return { count, text: count > 0 ? `${count} 个实例维护中` : '全部正常' }
}

const pad2 = (n: number) => String(n).padStart(2, '0')

/** zh-CN with a 24-hour clock, e.g. 2026/1/5 08:04:30, in local time. Built by hand because
 * some ICU versions write midnight as 24:00:00 under hour12: false. */
export function zhDateTime(date: Date): string {
  return (
    `${date.getFullYear()}/${date.getMonth() + 1}/${date.getDate()} ` +
    `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`
  )
}

export function lastCheckText(ms: number): string {
  return ms ? zhDateTime(new Date(ms)) : '尚未检查'
}
