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

export const dialog = (): HTMLElement => document.querySelector('.el-dialog') as HTMLElement

export const dialogButton = (text: string): HTMLButtonElement =>
  [...document.querySelectorAll<HTMLButtonElement>('.el-dialog button')].find((b) => b.textContent?.trim() === text)!

export const dialogInput = (placeholder: string): HTMLInputElement =>
  dialog().querySelector(`input[placeholder="${placeholder}"]`) as HTMLInputElement

export async function type(el: HTMLInputElement | HTMLTextAreaElement, text: string): Promise<void> {
  el.value = text
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}

export async function click(el: HTMLElement): Promise<void> {
  el.click()
  await flushPromises()
}
