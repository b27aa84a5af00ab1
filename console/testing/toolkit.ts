// Test helper: the toolkit's toast and message box replaced by spies, and the few DOM steps the
// view tests take in dialogs. A test file mocks the toolkit with
//   vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))
// and imports `toast` and `box` from here: the mock and the test then share the same spies.
import { vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'

export const toast = { success: vi.fn(), error: vi.fn(), warning: vi.fn(), info: vi.fn() }
export const box = { confirm: vi.fn() }

/** The real toolkit with ElMessage and ElMessageBox replaced by the spies above. */
export async function withSpies(orig: () => Promise<unknown>): Promise<object> {
  return { ...((await orig()) as object), ElMessage: toast, ElMessageBox: box }
}

/** Clears the spies' calls and answers (a box question is then cancelled unless told otherwise). */
export function resetToolkit(): void {
  for (const f of [...Object.values(toast), box.confirm]) f.mockReset()
}

/** Every error toast's text so far, in order. */
export const errorToasts = (): unknown[] => toast.error.mock.calls.map((c) => c[0])

/**
 * The dialog on screen. A closed toolkit dialog stays in the document with its overlay hidden, so
 * the first `.el-dialog` is not always the one the operator sees.
 */
export const dialog = (): HTMLElement =>
  [...document.querySelectorAll<HTMLElement>('.el-dialog')].find(
    (d) => d.closest('.el-overlay')?.getAttribute('style')?.includes('display: none') !== true,
  )!

export const dialogButton = (text: string): HTMLButtonElement =>
  [...dialog().querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text)!

export const dialogInput = (placeholder: string): HTMLInputElement =>
  dialog().querySelector(`input[placeholder="${placeholder}"]`) as HTMLInputElement

export async function type(el: HTMLInputElement | HTMLTextAreaElement, text: string): Promise<void> {
  el.value = text
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}

/** Clicks an element or a test-utils wrapper and lets the view settle. */
export async function click(el: HTMLElement | { trigger: (event: string) => Promise<void> }): Promise<void> {
  if (el instanceof HTMLElement) el.click()
  else await el.trigger('click')
  await flushPromises()
}
