import { describe, expect, test } from 'vitest'
import { barWidth, copyLiveFields, countText, dbStatRows, level, percentText, pillKind } from './monitor'

describe('percent, bar and level of a monitor value', () => {
  test.each([
    // value, text, bar, level
    [59.99, '60.0%', 59.99, 'low'],
    [60, '60.0%', 60, 'mid'],
    [84.99, '85.0%', 84.99, 'mid'],
    [85, '85.0%', 85, 'high'],
    [100.4, '100.4%', 100, 'high'],
    [-3, '-3.0%', 0, 'low'],
    [37.25, '37.3%', 37.25, 'low'],
    [0, '0.0%', 0, 'low'],
    ['72.5', '72.5%', 72.5, 'mid'],
    [undefined, '—', 0, 'low'],
    [null, '—', 0, 'low'],
    ['', '—', 0, 'low'],
    ['n/a', '—', 0, 'low'],
    [true, '—', 0, 'low'],
  ])('%j reads %s, bar %d, level %s', (value, text, bar, lvl) => {
    expect(percentText(value)).toBe(text)
    expect(barWidth(value)).toBe(bar)
    expect(level(value)).toBe(lvl)
  })
})

test.each([
  [undefined, '--'],
  [null, '--'],
  [0, '0'],
  [1234, '1234'],
  ['12', '12'],
])('count %j shows %s', (value, text) => {
  expect(countText(value)).toBe(text)
})

test('db stats keep key order, group counts and flag per-table errors', () => {
  const rows = dbStatRows({ users: 1234567, cards: 'no such table', logs: 0 }, 'en-US')
  expect(rows).toEqual([
    { table: 'users', text: '1,234,567', error: false },
    { table: 'cards', text: 'no such table', error: true },
    { table: 'logs', text: '0', error: false },
  ])
  expect(dbStatRows(undefined)).toEqual([])
})

test.each([
  ['error', 'error'],
  ['security', 'security'],
  ['warn', 'warn'],
  ['info', 'info'],
  [undefined, 'info'],
  ['', 'info'],
  ['login', 'plain'],
])('event type %j gets the %s pill', (type, kind) => {
  expect(pillKind(type)).toBe(kind)
})

test('a tick copies only the ten live fields', () => {
  const shown: Record<string, unknown> = { cpu_percent: 1, total_cards: 5, recent_errors: [] }
  copyLiveFields(shown, {
    cpu_percent: 50, ram_percent: 20, ram_used_mb: 1, ram_total_mb: 2, disk_percent: 3,
    disk_used_gb: 4, disk_total_gb: 5, uptime_str: '1h', proc_start: 'p', now_cn: 'n',
    total_cards: 99, recent_errors: [{ id: 1 }], db_error: 'x',
  })
  expect(shown).toEqual({
    cpu_percent: 50, ram_percent: 20, ram_used_mb: 1, ram_total_mb: 2, disk_percent: 3,
    disk_used_gb: 4, disk_total_gb: 5, uptime_str: '1h', proc_start: 'p', now_cn: 'n',
    total_cards: 5, recent_errors: [],
  })
})
