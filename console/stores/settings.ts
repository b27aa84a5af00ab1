// The console's persisted settings (string key/value pairs under the prefix vantory_). A storage
// that throws (disabled, full) behaves as an empty one: nothing here may stop the console.

/** "dark" or "light" (stores/theme.ts); here so that the page's entry can write it without the store. */
export const THEME_KEY = 'vantory_theme'

export function readSetting(key: string): string {
  try {
    return localStorage.getItem(key) ?? ''
  } catch {
    return ''
  }
}

export function writeSetting(key: string, value: string): void {
  try {
    localStorage.setItem(key, value)
  } catch {
    /* the value just does not survive a restart */
  }
}

export function removeSetting(key: string): void {
  try {
    localStorage.removeItem(key)
  } catch {
    /* nothing stored, nothing to remove */
  }
}

/** Reads a JSON key: absent/empty gives the default, invalid JSON is removed and gives the default. */
export function readJsonSetting<T>(key: string, fallback: T): { value: unknown; ok: boolean } | { value: T; ok: false } {
  const raw = readSetting(key)
  if (raw === '') return { value: fallback, ok: false }
  try {
    return { value: JSON.parse(raw) as unknown, ok: true }
  } catch {
    removeSetting(key)
    return { value: fallback, ok: false }
  }
}
