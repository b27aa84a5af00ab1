import { expect, test } from 'vitest'
import { lastCheckText, maintenanceBadge, removeDeviceQuestion, tenantEditBody } from './operations'

// Loaded as tenant_a, switched on: only what the dialog changed goes, so an edit never undoes
// what someone else changed meanwhile (a tenant switched off).
const loaded = { username: 'tenant_a', is_active: true }
test.each([
  [{ username: 'tenant_a', email: '', is_active: true }, {}],
  [{ username: '', email: '', is_active: false }, { is_active: false }],
  [{ username: '   ', email: ' \t', is_active: true }, {}],
  [{ username: ' tenant_a ', email: ' a@b.c ', is_active: true }, { email: 'a@b.c' }],
  [{ username: ' acme ', email: ' a@b.c ', is_active: true }, { username: 'acme', email: 'a@b.c' }],
  [{ username: 'tenant_a', email: 'not-an-email', is_active: true }, { email: 'not-an-email' }],
])('tenant edit %j sends %j', (form, body) => {
  expect(tenantEditBody(form, loaded)).toEqual(body)
})

test.each([
  ['0123456789abcdef0123456789abcdef01234567', '移除设备「0123456789abcdef...」？'],
  ['abcd1234', '移除设备「abcd1234...」？'],
  ['', '移除设备「...」？'],
])('removal question for %s', (fp, text) => {
  expect(removeDeviceQuestion(fp)).toBe(text)
})

test.each([
  [[{ enabled: true }, { enabled: false }, { enabled: true }], 2, '2 个实例维护中'],
  [[{ enabled: false }, { enabled: false }], 0, '全部正常'],
  [[], 0, '全部正常'],
])('maintenance badge of %j', (items, count, text) => {
  expect(maintenanceBadge(items)).toEqual({ count, text })
})

test('last check time is zh-CN with a 24-hour clock, or 尚未检查', () => {
  expect(lastCheckText(new Date(2026, 0, 5, 8, 4, 30).getTime())).toBe('2026/1/5 08:04:30')
  expect(lastCheckText(new Date(2026, 11, 31, 0, 0, 9).getTime())).toBe('2026/12/31 00:00:09')
  expect(lastCheckText(0)).toBe('尚未检查')
})
