import { describe, expect, test } from 'vitest'
import { expiryText } from './cards'
import { exportTime } from './cardExport'
import { eventTime } from './dashboard'
import { serverTimeText } from './serverTime'

// The tests run with TZ=Asia/Shanghai and the zh-CN locale (vite.config.ts).
describe('every server date-time of the console is read one strict way', () => {
  const now = new Date(2026, 0, 5, 20, 0, 0)
  test.each([
    // the server's own form: local time, no zone
    ['2026-01-05T16:04:30', '2026/1/5 16:04:30', '2026-01-05 16:04:30', '16:04:30'],
    ['2026-01-05 16:04:30', '2026/1/5 16:04:30', '2026-01-05 16:04:30', '16:04:30'],
    ['2026-01-05T16:04:30.250', '2026/1/5 16:04:30', '2026-01-05 16:04:30', '16:04:30'],
    ['2026-01-05', '2026/1/5 00:00:00', '2026-01-05 00:00:00', '00:00:00'],
    ['2024-02-29T23:59:59', '2024/2/29 23:59:59', '2024-02-29 23:59:59', '02-29 23:59'],
    // with a zone, converted to local time
    ['2026-01-05T08:04:30Z', '2026/1/5 16:04:30', '2026-01-05 16:04:30', '16:04:30'],
    ['2026-01-05T16:04:30+08:00', '2026/1/5 16:04:30', '2026-01-05 16:04:30', '16:04:30'],
    ['2026-01-04T23:04:30-0900', '2026/1/5 16:04:30', '2026-01-05 16:04:30', '16:04:30'],
  ])('%s is a date', (text, shown, exported, event) => {
    expect(serverTimeText(text, '-')).toBe(shown)
    expect(expiryText({ duration_unit: 'day', expire_date: text })).toBe(shown)
    expect(exportTime(text, '永久')).toBe(exported)
    expect(eventTime(text, now)).toBe(event)
  })

  test.each([
    '2026-02-30 10:00:00',
    'build 7',
    '2025-02-29T00:00:00',
    '2026-13-01T00:00:00',
    '2026-01-05T24:00:00',
    '2026-01-05T16:04:30+24:00',
    '1767600270',
    'Mon, 05 Jan 2026 08:04:30 GMT',
    'yesterday',
  ])('%s is shown as received', (text) => {
    expect(serverTimeText(text, '-')).toBe(text)
    expect(expiryText({ duration_unit: 'permanent', expire_date: text })).toBe(text)
    expect(exportTime(text, '永久')).toBe(text)
    expect(eventTime(text, now)).toBe('--')
  })

  test.each([null, undefined, ''])('%j gives the caller’s empty text', (value) => {
    expect(serverTimeText(value, '-')).toBe('-')
  })
})
