// Rules of the file-distribution view that do not need a component.

/** Extensions (lower case, with the dot) whose files the view offers to edit as text. */
export const TEXT_EXTENSIONS: readonly string[] = [
  '.txt', '.lua', '.json', '.xml', '.csv', '.log', '.ini', '.cfg', '.yaml',
  '.yml', '.md', '.html', '.js', '.py', '.bat', '.sh', '.conf', '.toml',
]

/** The name after the last "/" of the URL without its query; the whole URL when that is empty. */
export function scriptFileName(fileUrl: string | null | undefined): string {
  if (!fileUrl) return ''
  const q = fileUrl.indexOf('?')
  const path = q >= 0 ? fileUrl.slice(0, q) : fileUrl
  const name = path.slice(path.lastIndexOf('/') + 1)
  return name === '' ? fileUrl : name
}

/**
 * Whether the version's file can be edited in place, judged by the extension of its file name
 * (a query string after the name, such as a signed download token, does not hide a .lua file).
 */
export function isTextEditable(fileUrl: string | null | undefined): boolean {
  const name = scriptFileName(fileUrl)
  const dot = name.lastIndexOf('.')
  if (dot < 0) return false
  return TEXT_EXTENSIONS.includes('.' + name.slice(dot + 1).toLowerCase())
}

/** The digest cut to 12 characters with "…" after it ("…" alone when there is none). */
export function shortDigest(checksum: string | null | undefined): string {
  return (checksum ?? '').slice(0, 12) + '…'
}

/** Bytes below 1024 as "N B", otherwise KB with one decimal. */
export function formatSize(bytes: number): string {
  return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`
}

export interface TextStats {
  lines: number
  characters: number
  size: string
}

/** Line feeds plus one, UTF-16 code units, UTF-8 size. */
export function textStats(text: string): TextStats {
  let feeds = 0
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) === 10) feeds++
  return {
    lines: feeds + 1,
    characters: text.length,
    size: formatSize(new TextEncoder().encode(text).length),
  }
}

export interface UploadFields {
  softwareId: number
  version: string
  description: string
  isForceUpdate: boolean
  file: File
}

/** Parts in the server's order; empty version and description are left out so the server numbers the version. */
export function buildUploadForm(f: UploadFields): FormData {
  const form = new FormData()
  form.append('software_id', String(f.softwareId))
  const version = f.version.trim()
  if (version) form.append('version', version)
  const description = f.description.trim()
  if (description) form.append('description', description)
  if (f.isForceUpdate) form.append('is_force_update', '1')
  form.append('upload_file', f.file, f.file.name)
  return form
}

export interface ReplaceFields {
  description: string
  isForceUpdate: boolean
  file: File | null
}

/** Description and force flag always travel, so a replacement can clear them; the file only when chosen. */
export function buildReplaceForm(f: ReplaceFields): FormData {
  const form = new FormData()
  form.append('description', f.description.trim())
  form.append('is_force_update', f.isForceUpdate ? '1' : '0')
  if (f.file) form.append('upload_file', f.file, f.file.name)
  return form
}
