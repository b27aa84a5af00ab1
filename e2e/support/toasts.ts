// Toasts come and go on their own (an error toast lasts 3 s, a success toast is often still up
// when the next action starts). So a check that a toast did or did not show reads a record kept
// since the page started, never the screen at one moment; and a check for a toast on screen names
// its text, since an earlier one ("登录成功") may still be showing beside it.
import type { Locator, Page } from '@playwright/test'

export type ToastKind = 'success' | 'error' | 'warning' | 'info'
export interface ShownToast {
  kind: string
  text: string
}

/**
 * Page script: from now on, every toast element the page adds is kept in a list (a removed element
 * keeps its class and text), together with those already on screen. Installing it twice is harmless.
 */
export const TOAST_RECORDER = `(() => {
  if (window.__vantoryToasts) return true
  const kept = (window.__vantoryToasts = [])
  const keep = (el) => { if (!kept.includes(el)) kept.push(el) }
  const scan = (node) => {
    if (node.nodeType !== 1) return
    if (node.matches('.el-message')) keep(node)
    node.querySelectorAll('.el-message').forEach(keep)
  }
  new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach(scan))).observe(document, { childList: true, subtree: true })
  if (document.documentElement) scan(document.documentElement)
  return true
})()`

/** Page expression: the kept toasts as {kind, text}, in the order they appeared. */
export const TOASTS_SHOWN = `(window.__vantoryToasts || []).map((el) => ({
  kind: ((el.className.match(/el-message--(\\w+)/) || [])[1] || ''),
  text: (el.querySelector('.el-message__content') || el).textContent.trim(),
}))`

/**
 * The toast of this kind on screen whose text is exactly `text` (or matches the pattern): other
 * toasts may be showing too, and "权限已更新" must not pass for "已更新".
 */
export function toast(page: Page, kind: ToastKind, text: string | RegExp): Locator {
  const exact = typeof text === 'string' ? new RegExp(`^\\s*${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`) : text
  return page.locator(`.el-message--${kind}`).filter({ has: page.locator('.el-message__content', { hasText: exact }) })
}

/** Every toast the page has shown since it loaded (the fixtures install the recorder on every page). */
export async function toastsShown(page: Page, kind?: ToastKind): Promise<ShownToast[]> {
  const all = (await page.evaluate(TOASTS_SHOWN)) as ShownToast[]
  return kind ? all.filter((t) => t.kind === kind) : all
}
