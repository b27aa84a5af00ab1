import { ElMessage } from 'element-plus'

/** The copy-to-clipboard success toast, shown at once; a refused write is not reported. */
export const COPIED_TEXT = '已复制到剪贴板'

/** Writes `text` to the clipboard and shows "已复制到剪贴板" without waiting for the write. */
export function copyText(text: string): void {
  try {
    const clip = typeof navigator !== 'undefined' ? navigator.clipboard : undefined
    if (clip?.writeText) {
      clip.writeText(text).catch(() => legacyCopy(text))
    } else {
      legacyCopy(text)
    }
  } catch {
    /* a refused clipboard is not reported */
  }
  ElMessage.success(COPIED_TEXT)
}

// Pages outside a secure context have no navigator.clipboard; the selection copy still works there.
function legacyCopy(text: string): void {
  try {
    const area = document.createElement('textarea')
    area.value = text
    area.setAttribute('readonly', '')
    area.style.position = 'fixed'
    area.style.opacity = '0'
    document.body.appendChild(area)
    area.select()
    document.execCommand('copy')
    area.remove()
  } catch {
    /* nothing more to try */
  }
}
