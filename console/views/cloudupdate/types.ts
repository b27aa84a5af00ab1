/** The published configuration as the server returns it under `cfg`. */
export interface CloudUpdateConfig {
  latest_version?: string
  min_version?: string
  update_url?: string
  update_content?: string
  force_update?: boolean
  active?: boolean
  pushed_at?: string
}

/** The body of a successful installer upload. */
export interface UploadAnswer {
  filename?: string
  size?: number
  sha256?: string
  url?: string
  detected_version?: string
  version_source?: string
}

export interface UploadedFile {
  name: string
  sizeText: string
  sha256: string
}
