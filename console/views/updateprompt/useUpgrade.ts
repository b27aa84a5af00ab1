import { computed, ref, watch } from 'vue'
import { ElMessage } from 'element-plus'
import { download, install } from '../../shell'
import type { UpdateCheckResult } from '../../api/types'
import { clampPercent, failureText, type Phase } from './format'

/**
 * The in-app upgrade shared by the update prompt and the settings view: download with progress,
 * then the installer. Each caller owns its own state (the settings view starts idle on every
 * opening) and names its own failure toast. `result` is the checker's last result.
 *
 * The state belongs to the version it was started for, not to whatever the checker holds now: a
 * result cleared meanwhile ("稍后提醒", "跳过此版本") keeps it, so a failure is still there to
 * read and retry when that version shows again; only a different version starts from idle.
 *
 * `installNow` is asked when the download has finished: when it says no (the operator put the
 * prompt off meanwhile), the verified installer is kept and the phase is `ready`; the next run
 * installs that file without downloading it again.
 */
export function useUpgrade(
  result: () => UpdateCheckResult | null,
  failureToast: (text: string) => string,
  installNow: () => boolean = () => true,
) {
  const phase = ref<Phase>('idle')
  const progress = ref(0)
  const speed = ref(0)
  const failure = ref('')
  /** The check result the state belongs to (null while idle). */
  const target = ref<UpdateCheckResult | null>(null)
  let readyPath = ''
  const busy = computed(() => phase.value === 'downloading' || phase.value === 'installing')

  function reset(): void {
    phase.value = 'idle'
    progress.value = 0
    speed.value = 0
    failure.value = ''
    target.value = null
    readyPath = ''
  }

  const latest = () => result()?.latest_version ?? ''
  const otherVersion = () => latest() !== '' && target.value !== null && latest() !== target.value.latest_version
  // A running download keeps its phase: it is settled against its own version.
  watch(latest, () => {
    if (!busy.value && otherVersion()) reset()
  })

  function fail(e: unknown): void {
    const text = failureText(e)
    ElMessage.error(failureToast(text))
    if (otherVersion()) {
      reset()
      return
    }
    phase.value = 'failed'
    failure.value = text
  }

  async function installFile(path: string): Promise<void> {
    phase.value = 'installing'
    progress.value = 100
    readyPath = ''
    await install(path)
    // The shell ends the program shortly after a successful start of the installer.
  }

  async function run(): Promise<void> {
    const r = result() ?? target.value
    if (phase.value === 'ready' && readyPath !== '' && r?.latest_version === target.value?.latest_version) {
      try {
        await installFile(readyPath)
      } catch (e) {
        fail(e)
      }
      return
    }
    const url = r?.update_url ?? ''
    if (!url) {
      ElMessage.warning('下载地址为空，请联系管理员')
      return
    }
    reset()
    target.value = r
    phase.value = 'downloading'
    try {
      const path = await download(
        url,
        (p) => {
          progress.value = clampPercent(p?.percent)
          speed.value = typeof p?.speed_bps === 'number' && Number.isFinite(p.speed_bps) ? p.speed_bps : 0
        },
        r?.sha256 || null,
      )
      if (!installNow()) {
        phase.value = 'ready'
        progress.value = 100
        readyPath = path
        return
      }
      await installFile(path)
    } catch (e) {
      fail(e)
    }
  }

  return { phase, progress, speed, failure, busy, target, reset, run }
}
