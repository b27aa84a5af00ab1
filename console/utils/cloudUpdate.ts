// Rules of the cloud update push form that do not need the page.

/** 200 MiB: a file of exactly this size is accepted, one byte more is refused before any request. */
export const MAX_INSTALLER_BYTES = 209715200

export function isTooLarge(bytes: number): boolean {
  return bytes > MAX_INSTALLER_BYTES
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / 1048576).toFixed(2)} MB`
}

export function versionSourceLabel(source: unknown): string {
  return source === 'pe' ? 'PE 元数据' : '文件名'
}

export interface PushForm {
  latest_version: string
  min_version: string
  update_url: string
  update_content: string
  force_update: boolean
}

/** null when the version or the address is blank, which the view refuses before asking anything. */
export function pushBody(form: PushForm): PushForm | null {
  const body = {
    latest_version: form.latest_version.trim(),
    update_url: form.update_url.trim(),
    update_content: form.update_content.trim(),
    min_version: form.min_version.trim(),
    force_update: form.force_update,
  }
  return body.latest_version && body.update_url ? body : null
}

/** The first 16 characters of a digest, for the upload area's summary line. */
export function shortDigest(sha256: string): string {
  return Array.from(sha256).slice(0, 16).join('')
}
