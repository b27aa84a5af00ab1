// Request bodies whose optional keys must be left out rather than sent empty.
import type { SoftwareOption } from '../api/types'

export interface BlacklistForm {
  type: 'hwid' | 'ip'
  value: string
  reason: string
}

/**
 * The value goes as it was checked, trimmed: a code or address pasted with a stray space would
 * otherwise be stored with it and never match. An empty reason sends no `reason` key at all.
 */
export function blacklistBody(f: BlacklistForm): Record<string, unknown> {
  const body: Record<string, unknown> = { type: f.type, value: f.value.trim() }
  if (f.reason !== '') body.reason = f.reason
  return body
}

export interface AnnouncementForm {
  title: string
  content: string
  software_id: number | null | undefined | ''
}

/** A new announcement without a software is global: no `software_id` key. */
export function announcementCreateBody(f: AnnouncementForm): Record<string, unknown> {
  const body: Record<string, unknown> = { title: f.title, content: f.content }
  if (f.software_id !== null && f.software_id !== undefined && f.software_id !== '') body.software_id = f.software_id
  return body
}

/** "全局" for no software, the software's name, or "#{id}" while the list does not know it. */
export function softwareLabel(
  softwareId: number | null | undefined,
  list: ReadonlyArray<SoftwareOption>,
  globalText?: string,
): string {
  if (globalText !== undefined && (softwareId === null || softwareId === undefined || softwareId === 0)) return globalText
  const found = list.find((s) => s.id === softwareId)
  return found ? found.name : `#${softwareId}`
}
