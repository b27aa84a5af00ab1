import { computed, ref, watch } from 'vue'
import { ElMessage } from 'element-plus'
import { download, install } from '../../shell'
import type { UpdateCheckResult } from '../../api/types'
import { clampPercent, failureText, type Phase } from './format'

/**
 * The in-app upgrade shared by the update prompt and the settings view: download with progress,
 * then the installer. Each caller owns its own state (the settings view starts idle on every
 * opening) and names its own failure toast. `result` is the checker's last result: each newer
 * version starts from idle, and a download that fails after a newer version arrived only toasts.
 */
export function useUpgrade(result: () => UpdateCheckResult | null, failureToast: (text: string) => string) {
  const phase = ref<Phase>('idle')
  const progress = ref(0)
  const speed = ref(0)
  const failure = ref('')
  const busy = computed(() => phase.value === 'downloading' || phase.value === 'installing')

  function reset(): void {
    phase.value = 'idle'
    progress.value = 0
    speed.value = 0
    failure.value = ''
  }

  const latest = () => result()?.latest_version ?? ''
  // A running download keeps its phase: it is settled against its own version.
  watch(latest, () => {
    if (!busy.value) reset()
  })

  async function run(): Promise<void> {
    const r = result()
    const url = r?.update_url ?? ''
    if (!url) {
      ElMessage.warning('下载地址为空，请联系管理员')
      return
    }
    const version = latest()
    reset()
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
      phase.value = 'installing'
      progress.value = 100
      await install(path)
      // The shell ends the program shortly after a successful start of the installer.
    } catch (e) {
      const text = failureText(e)
      ElMessage.error(failureToast(text))
      if (latest() !== version) {
        reset()
        return
      }
      phase.value = 'failed'
      failure.value = text
    }
  }

  return { phase, progress, speed, failure, busy, reset, run }
}
