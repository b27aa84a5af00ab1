/** One version of a distributed file as the version list returns it. */
export interface ScriptVersion {
  id: number | string
  version: string
  description?: string | null
  file_url?: string | null
  checksum?: string | null
  is_force_update: boolean
  created_at?: string | null
}

/** Busy flag and progress shared by the upload and replace dialogs. */
export interface Transfer {
  busy: boolean
  progress: number
}

/** What the file pickers offer; the server sets the real limits. */
export const PICKER_ACCEPT = '.lua,.txt,.json,.conf,.ini'
