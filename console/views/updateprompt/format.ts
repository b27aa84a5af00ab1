/** Download speed as the prompt shows it: B/s below 1 KiB, then KB/s, then MB/s, one decimal. */
export function speedText(bytesPerSecond: number): string {
  const b = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0
  if (b < 1024) return `${b} B/s`
  if (b < 1048576) return `${(b / 1024).toFixed(1)} KB/s`
  return `${(b / 1048576).toFixed(1)} MB/s`
}

/** The text of a failed download or install: its message, else the failure as text, else "未知错误". */
export function failureText(err: unknown): string {
  if (err && typeof err === 'object' && 'message' in err) {
    const m = (err as { message: unknown }).message
    if (typeof m === 'string' && m !== '') return m
  }
  if (err === null || err === undefined) return '未知错误'
  const s = String(err)
  return s === '' ? '未知错误' : s
}

/** A progress payload's percentage, kept within 0 to 100. */
export function clampPercent(percent: unknown): number {
  const n = typeof percent === 'number' && Number.isFinite(percent) ? percent : 0
  return Math.min(100, Math.max(0, n))
}

/** `ready`: the installer is downloaded and verified, kept for when the operator is ready. */
export type Phase = 'idle' | 'downloading' | 'installing' | 'failed' | 'ready'

export const HINT_DEFAULT = '点击一键升级后将自动下载并启动安装器，无需手动操作。'

export function phaseTexts(phase: Phase, failure: string): { status: string; button: string; hint: string } {
  switch (phase) {
    case 'downloading':
      return { status: '正在下载更新包…', button: '下载中', hint: HINT_DEFAULT }
    case 'installing':
      return {
        status: '启动安装器…应用即将退出',
        button: '准备安装',
        hint: '安装器即将启动，应用会自动退出。安装完成后请重新启动。',
      }
    case 'ready':
      return {
        status: '更新包已下载并校验，可以安装',
        button: '一键升级',
        hint: '点击一键升级将启动安装器，应用会自动退出。请先保存正在编辑的内容。',
      }
    case 'failed':
      return { status: `下载失败：${failure}`, button: '重试下载', hint: '请检查网络后重试，或使用浏览器下载后手动安装。' }
    default:
      return { status: '', button: '一键升级', hint: HINT_DEFAULT }
  }
}
