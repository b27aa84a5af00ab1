import { expect, test } from 'vitest'
import { isTooLarge, pushBody, sizeText } from './cloudUpdate'

test.each([
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1536, '1.5 KB'],
  [1048575, '1024.0 KB'],
  [1048576, '1.00 MB'],
  [5347737, '5.10 MB'],
  [209715200, '200.00 MB'],
])('%d bytes read %s', (bytes, text) => {
  expect(sizeText(bytes)).toBe(text)
})

test('the size limit lets 200 MiB through and refuses one byte more', () => {
  expect(isTooLarge(209715200)).toBe(false)
  expect(isTooLarge(209715201)).toBe(true)
})

test('push body trims every text and keeps the force flag', () => {
  expect(
    pushBody({ latest_version: ' 5.3.0 ', min_version: ' ', update_url: '\thttps://x/a.exe\n', update_content: ' 1. fix\n', force_update: true }),
  ).toEqual({ latest_version: '5.3.0', update_url: 'https://x/a.exe', update_content: '1. fix', min_version: '', force_update: true })
})

test.each([
  ['   ', 'https://x/a.exe'],
  ['5.3.0', '  '],
  ['', ''],
])('a blank version (%j) or address (%j) is refused', (latest_version, update_url) => {
  expect(pushBody({ latest_version, update_url, min_version: '', update_content: '', force_update: false })).toBeNull()
})
