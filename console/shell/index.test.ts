import { afterEach, expect, test } from 'vitest'
import { beginTextFile, TEXT_PART_CHARS } from './index'

afterEach(() => {
  delete window.__VANTORY_SHELL__
})

// A large text reaches the shell in parts under the bridge's bound, whole and in order, and no
// part ends inside a surrogate pair (the half would not be valid text on the other side).
test('a text is appended in bounded parts, never split inside a character', async () => {
  const parts: string[] = []
  window.__VANTORY_SHELL__ = {
    invoke: async (name: string, args?: Record<string, unknown>) => {
      if (name === 'begin_text_file') return 't1'
      if (name === 'append_text_file') parts.push(String(args?.content))
      return null
    },
    listen: async () => () => undefined,
  }
  const file = await beginTextFile()
  const text = 'a'.repeat(TEXT_PART_CHARS - 1) + '😀'.repeat(TEXT_PART_CHARS) + 'z'
  await file.append(text)
  await file.append('')
  expect(parts.join('')).toBe(text)
  expect(parts.every((p) => p.length > 0 && p.length <= TEXT_PART_CHARS)).toBe(true)
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/
  for (const p of parts) expect(lone.test(p)).toBe(false)
  expect(parts.length).toBe(4)
})
