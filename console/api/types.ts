// Record types shared by the console. Views may append their own types at the end of this file.

/** `sub_account` (level 0), `admin` (1), `superadmin` (2); any other text counts as level 0. */
export type Role = 'sub_account' | 'admin' | 'superadmin' | (string & {})

/** One right a tenant grants to a sub-account (`card_create`, `card_edit`, `card_ban`, `card_delete`, `blacklist_manage`). */
export type Permission = string

/** Body of `POST /api/packer_login`. */
export interface LoginResponse {
  code: number
  message?: string
  token?: string
  username?: string
  user_id?: number
  role?: Role | null
  parent_id?: number | null
  permissions?: Permission[] | null
}

/** A paged list: `items` of the page and `total` of all matching rows. */
export interface Paged<T> {
  items: T[]
  total: number
}

/** Answer of `GET /api/desktop/check-update`; `current_version` is set by the console itself. */
export interface UpdateCheckResult {
  has_update: boolean
  force_update: boolean
  latest_version: string
  update_url: string
  update_content: string
  sha256?: string | null
  current_version: string
}

/** Payload of the shell's `update://progress`. */
export interface DownloadProgress {
  downloaded: number
  total: number
  percent: number
  speed_bps: number
}

/** Payload of the shell's `update://ready`. */
export interface UpdateReady {
  path: string
}

/** One software instance as `GET /api/desktop/software` returns it. */
export interface SoftwareRecord {
  id: number
  name: string
  instance_id: string
  version: string
  access_count: number
  strategy?: 'general' | 'file_distribution' | (string & {})
  secret_key: string
  encrypt_enabled?: boolean
  encrypt_key?: string
  maintenance_mode: boolean
  maintenance_message: string
}

/** One card as `GET /api/desktop/cards` returns it. */
export interface CardRecord {
  id: number
  key: string
  software_name: string
  status: 'unused' | 'used' | 'expired' | 'banned' | (string & {})
  duration_unit: 'hour' | 'day' | 'permanent' | (string & {})
  duration_value: number | null
  unbind_count: number
  unbind_limit?: number | null
  hwid?: string | null
  first_ip?: string | null
  expire_date?: string | null
  remarks?: string | null
}

/** One server log event. */
export interface EventRecord {
  id: number
  event_type: string
  message: string
  timestamp: string
  software_id: number | null
}
