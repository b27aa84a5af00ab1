import { describe, it, expect, vi, afterEach } from 'vitest'

const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), warning: vi.fn() }))
vi.mock('element-plus', () => ({ ElMessage: toast }))

import { copyText } from './clipboard'

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('copyText', () => {
  it('toasts at once without waiting for the clipboard; a refusal falls back to the selection copy, silently', async () => {
    let reject!: (e: unknown) => void
    const writeText = vi.fn(() => new Promise<void>((_, r) => (reject = r)))
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    const execCommand = vi.fn((_: string) => true)
    Object.defineProperty(document, 'execCommand', { value: execCommand, configurable: true })
    copyText('KEY-1')
    expect(writeText).toHaveBeenCalledWith('KEY-1')
    expect(toast.success).toHaveBeenCalledWith('已复制到剪贴板')
    expect(execCommand).not.toHaveBeenCalled()

    // What the selection copy selected, read when it runs (its field is gone afterwards).
    const selected: string[] = []
    execCommand.mockImplementation(() => {
      selected.push((document.activeElement as HTMLTextAreaElement | null)?.value ?? document.querySelector('textarea')?.value ?? '')
      return true
    })
    reject(new Error('denied'))
    await vi.waitFor(() => expect(execCommand).toHaveBeenCalledWith('copy'))
    expect(selected).toEqual(['KEY-1'])
    expect(document.querySelector('textarea')).toBeNull()
    expect(toast.success).toHaveBeenCalledTimes(1)
    expect(toast.error).not.toHaveBeenCalled()
    expect(toast.warning).not.toHaveBeenCalled()
  })
})
