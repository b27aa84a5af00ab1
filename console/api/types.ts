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

/** What a software drop-down needs of an instance. */
export type SoftwareOption = Pick<SoftwareRecord, 'id' | 'name'>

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
  created_at?: string | null
  activated_at?: string | null
}

/** One server log event. */
export interface EventRecord {
  id: number
  event_type: string
  message: string
  timestamp: string
  software_id: number | null
  /** Only in the global log: the tenant whose event it is; null for the platform's own. */
  tenant?: string | null
}

/** One cloud variable of a software instance, as `GET /api/desktop/cloud-vars` returns it. */
export interface CloudVariable {
  id: number | string
  key: string
  value: string
  software_id: number
}

/** One announcement, as `GET /api/desktop/announcements` returns it. */
export interface AnnouncementRecord {
  id: number | string
  title: string
  content: string
  is_active: boolean
  software_id?: number | null
  created_at?: string
}

/** One entry of the tenant's own blacklist (`type` is `ip`, `hwid` or another kind the server knows). */
export interface BlacklistEntry {
  id: number | string
  type: string
  value: string
  reason?: string | null
  created_at?: string
}

/** One banned device of the platform-wide device blacklist. */
export interface DeviceBlacklistEntry {
  id: number | string
  device_fp?: string
  reason?: string
  is_active?: boolean
  created_at?: string
}

/** One sub-account of the signed-in tenant; `permissions` is the comma-separated list of rights. */
export interface SubAccountRecord {
  id: number | string
  username: string
  is_active: boolean
  permissions?: string | null
  created_at?: string
}

/** One tenant (main account) as the tenant management list returns it. */
export interface TenantRecord {
  id: number | string
  username?: string
  is_active?: boolean
  created_at?: string
  last_login?: string
}

/** One instance whose strategy is `file_distribution`, as the file distribution view lists them. */
export interface FileDistributionInstance {
  id: number
  name: string
  instance_id: string
}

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

/** Answer of `GET /api/desktop/superadmin/dashboard`; every field is read defensively, as sent. */
export interface PlatformStats {
  total_main_users: unknown
  total_sub_users: unknown
  total_software: unknown
  total_cards: unknown
  used_cards: unknown
  today_access: unknown
  software_distribution: Array<{ name?: unknown; access_count?: unknown }>
  recent_events: Array<{ timestamp?: unknown; event_type?: unknown; message?: unknown }>
  my_software: unknown
  my_cards: unknown
  my_used_cards: unknown
}

/** The published desktop update as `GET /api/desktop/superadmin/cloud-update/status` returns it under `cfg`. */
export interface CloudUpdateConfig {
  latest_version?: string
  min_version?: string
  update_url?: string
  update_content?: string
  force_update?: boolean
  active?: boolean
  pushed_at?: string
}

/** The body of a successful installer upload to the cloud update push. */
export interface UploadAnswer {
  filename?: string
  size?: number
  sha256?: string
  url?: string
  detected_version?: string
  version_source?: string
}
