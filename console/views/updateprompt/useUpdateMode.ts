import { ref } from 'vue'
import { openExternal, updateMode } from '../../shell'
import type { UpdateCheckResult } from '../../api/types'

export const PACKAGE_HINT = '此程序由系统软件包安装，新版本请通过系统的软件包管理器更新；也可用浏览器下载安装包。'

/**
 * How the update prompt and the settings view offer a new version. A program of the system's
 * package updates through the package manager (the shell refuses to download or install behind
 * its back): both offer the installer in the browser instead of the in-app upgrade.
 */
export function useUpdateMode() {
  const packaged = ref(false)
  void updateMode().then((mode) => {
    packaged.value = mode === 'package'
  })

  function browserDownload(result: UpdateCheckResult | null | undefined): void {
    const url = result?.update_url ?? ''
    if (!url) return
    openExternal(url).catch(() => undefined)
  }

  return { packaged, browserDownload }
}
