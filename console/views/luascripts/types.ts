/** Busy flag and progress shared by the upload and replace dialogs. */
export interface Transfer {
  busy: boolean
  progress: number
}

/** What the file pickers offer; the server sets the real limits. */
export const PICKER_ACCEPT = '.lua,.txt,.json,.conf,.ini'
