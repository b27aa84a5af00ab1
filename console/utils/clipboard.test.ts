import { describe, it, expect, vi } from 'vitest'

const toast = vi.hoisted(() => ({ success: vi.fn() }))
vi.mock('element-plus', () => ({ ElMessage: toast }))

import { copyText } from './clipboard'

describe('copyText', () => {
  it('toasts at once without waiting for the clipboard, and a refusal is not reported', async () => {
    let reject!: (e: unknown) => void
    const writeText = vi.fn(() => new Promise<void>((_, r) => (reject = r)))
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    copyText('KEY-1')
    expect(writeText).toHaveBeenCalledWith('KEY-1')
    expect(toast.success).toHaveBeenCalledWith('已复制到剪贴板')
    reject(new Error('denied'))
    await Promise.resolve()
    vi.unstubAllGlobals()
  })
})
