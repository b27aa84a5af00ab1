import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { apiClient } from '../api/client'
import type { UpdateCheckResult } from '../api/types'
import { invoke } from '../shell'
import { readSetting, writeSetting } from './settings'

export const SKIP_VERSION_KEY = 'vantory_skip_ver'
export const LAST_CHECK_KEY = 'vantory_last_check'
/** The version this console was built as; kept until the shell reports the installed one. */
export const BUILT_IN_VERSION: string = __APP_VERSION__
export const CHECK_INTERVAL_MS = 1800000

function storedLastCheck(): number {
  const n = Number(readSetting(LAST_CHECK_KEY))
  return Number.isFinite(n) && n > 0 ? n : 0
}

export const useUpdateChecker = defineStore('updateChecker', () => {
  const currentVersion = ref(BUILT_IN_VERSION)
  const versionLookedUp = ref(false)
  const result = ref<UpdateCheckResult | null>(null)
  const checking = ref(false)
  const lastCheck = ref(storedLastCheck())
  const skippedVersion = ref(readSetting(SKIP_VERSION_KEY))
  // "稍后提醒" means later: until the next periodic or manual check, a result that arrives
  // (the settings view checks when it opens) is shown there but does not bring the prompt back.
  const putOff = ref(false)
  let timer: ReturnType<typeof setInterval> | null = null
  let lookup: Promise<string> | null = null

  const shouldPrompt = computed(() => {
    const r = result.value
    if (!r || !r.has_update) return false
    if (r.force_update) return true
    if (putOff.value) return false
    return !(skippedVersion.value !== '' && skippedVersion.value === r.latest_version)
  })
  const forced = computed(() => !!result.value && !!result.value.has_update && !!result.value.force_update)

  function resolveCurrentVersion(): Promise<string> {
    if (versionLookedUp.value) return Promise.resolve(currentVersion.value)
    lookup ??= (async () => {
      try {
        const v = await invoke<unknown>('get_app_version')
        if (typeof v === 'string' && v !== '') currentVersion.value = v
      } catch {
        /* the built-in version stays */
      }
      versionLookedUp.value = true
      return currentVersion.value
    })()
    return lookup
  }

  /** `periodic`: the layout's timer, which, like a manual (not silent) check, ends a "later". */
  async function check(silent = true, periodic = false): Promise<UpdateCheckResult | null> {
    checking.value = true
    try {
      const version = await resolveCurrentVersion()
      const res = await apiClient.get<UpdateCheckResult>('/api/desktop/check-update', {
        params: { current_version: version },
      })
      const data: unknown = res.data
      if (!data || typeof data !== 'object' || Array.isArray(data)) {
        throw new Error('检查更新的应答无法识别')
      }
      const checked: UpdateCheckResult = { ...(data as UpdateCheckResult), current_version: version }
      result.value = checked
      if (!silent || periodic) putOff.value = false
      lastCheck.value = Date.now()
      writeSetting(LAST_CHECK_KEY, String(lastCheck.value))
      return checked
    } catch (e) {
      if (silent) return null
      throw e
    } finally {
      checking.value = false
    }
  }

  function stopPeriodic(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  function startPeriodic(interval: number = CHECK_INTERVAL_MS): void {
    stopPeriodic()
    void check(true, true)
    timer = setInterval(() => void check(true, true), interval)
  }

  /** `v`: the version the operator was shown, when the result has been put off meanwhile. */
  function skipVersion(v: string | undefined = result.value?.latest_version): void {
    if (typeof v === 'string' && v !== '') {
      writeSetting(SKIP_VERSION_KEY, v)
      skippedVersion.value = v
    }
    result.value = null
  }

  function dismiss(): void {
    result.value = null
    putOff.value = true
  }

  return {
    currentVersion,
    versionLookedUp,
    result,
    checking,
    lastCheck,
    shouldPrompt,
    forced,
    resolveCurrentVersion,
    check,
    startPeriodic,
    stopPeriodic,
    skipVersion,
    dismiss,
  }
})
