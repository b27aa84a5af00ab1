import { describe, it, expect } from 'vitest'
import { activationRate, axisLabel, counterText, eventTag, eventTime, rawText } from './dashboard'

describe('activation rate', () => {
  it.each([
    [0, 0, '0'],
    [0, undefined, '0'],
    [1, 3, '33.3'],
    [2, 3, '66.7'],
    [1, 2, '50'],
    [1, 8, '12.5'],
    [1, 16, '6.3'], // 6.25 rounds half up
    [3, 3, '100'],
    ['x', 4, '0'],
  ])('%s of %s is %s', (used, total, rate) => {
    expect(activationRate(used, total)).toBe(rate)
  })
})

describe('counters and detail rows', () => {
  it.each([
    [12345, true, '12,345'],
    [undefined, true, '0'],
    ['abc', true, '0'],
    [5, false, '--'],
  ])('counter %s (loaded %s) reads %s', (v, loaded, text) => {
    expect(counterText(v, loaded)).toBe(text)
  })
  it.each([
    [12345, true, '12345'],
    [0, true, '0'],
    [undefined, true, '--'],
    [7, false, '--'],
  ])('detail %s (loaded %s) reads %s', (v, loaded, text) => {
    expect(rawText(v, loaded)).toBe(text)
  })
})

describe('axis label', () => {
  it.each([
    ['短名', '短名'],
    ['12345678', '12345678'],
    ['123456789', '1234567…'],
    ['一二三四五六七八九', '一二三四五六七…'],
  ])('%s → %s', (name, label) => {
    expect(axisLabel(name)).toBe(label)
  })
})

describe('event time', () => {
  const now = new Date(2026, 11, 16, 9, 30, 0)
  it.each([
    ['2026-12-16T08:05:09', '08:05:09'],
    ['2026-12-16 23:59:59', '23:59:59'],
    ['2026-12-15T23:10:00', '12-15 23:10'],
    ['2025-12-16T08:05:09', '12-16 08:05'],
    ['', '--'],
    [undefined, '--'],
    ['not a date', '--'],
    ['2026-02-30T10:00:00', '--'],
  ])('%s → %s', (ts, text) => {
    expect(eventTime(ts, now)).toBe(text)
  })
  it('reads an offset and shows local time', () => {
    const at = new Date(2026, 11, 16, 8, 5, 9)
    expect(eventTime(at.toISOString(), now)).toBe('08:05:09')
  })
})

describe('event tag', () => {
  it.each([
    ['info', '信息', 'success'],
    ['error', '错误', 'danger'],
    ['warn', '警告', 'warning'],
    ['warning', '警告', 'warning'],
    ['security', '安全', 'warning'],
    ['perm_change', '权限', 'info'],
    ['audit', '审计', 'info'],
    ['login', 'login', 'success'],
    ['', '信息', 'success'],
    [undefined, '信息', 'success'],
    ['constructor', 'constructor', 'success'],
  ])('%s → %s in %s', (type, label, tone) => {
    expect(eventTag(type)).toEqual({ label, tone })
  })
})
