import { afterEach, beforeEach, expect, test } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fakeShell } from '../testing/fakeNetwork'
import { useThemeStore } from './theme'

let shell: ReturnType<typeof fakeShell> | undefined
beforeEach(() => {
  localStorage.clear()
  document.documentElement.removeAttribute('data-theme')
  setActivePinia(createPinia())
})
afterEach(() => {
  shell?.remove()
  shell = undefined
})

test.each([
  [null, false, 'light'],
  ['', false, 'light'],
  ['Dark', false, 'light'],
  ['DARK', false, 'light'],
  ['light', false, 'light'],
  ['dark', true, 'dark'],
])('stored %j starts dark=%s and writes %s when the store is created', (stored, dark, written) => {
  if (stored !== null) localStorage.setItem('vantory_theme', stored)
  expect(document.documentElement.hasAttribute('data-theme')).toBe(false)
  const theme = useThemeStore()
  expect(theme.dark).toBe(dark)
  expect(localStorage.getItem('vantory_theme')).toBe(written)
  expect(document.documentElement.getAttribute('data-theme')).toBe(written)
})

test('toggle applies each change to the root, the setting and the window; twice returns to the start', () => {
  shell = fakeShell({ set_window_theme: () => null })
  const theme = useThemeStore()
  theme.toggle()
  expect([theme.dark, document.documentElement.dataset.theme, localStorage.getItem('vantory_theme')]).toEqual([true, 'dark', 'dark'])
  theme.toggle()
  expect([theme.dark, document.documentElement.dataset.theme, localStorage.getItem('vantory_theme')]).toEqual([false, 'light', 'light'])
  expect(shell.calls.map((c) => c.args.theme)).toEqual(['light', 'dark', 'light'])
})

test('a shell refusing the window theme changes nothing else', async () => {
  shell = fakeShell({
    set_window_theme: () => {
      throw '命令被拒绝'
    },
  })
  const theme = useThemeStore()
  theme.toggle()
  await new Promise((r) => setTimeout(r, 0))
  expect(theme.dark).toBe(true)
  expect(document.documentElement.dataset.theme).toBe('dark')
})
