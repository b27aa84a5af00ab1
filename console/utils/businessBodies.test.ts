import { expect, test } from 'vitest'
import { announcementCreateBody, blacklistBody, softwareLabel } from './businessBodies'

test.each([
  [{ type: 'hwid', value: ' AB-12 ', reason: '' }, { type: 'hwid', value: 'AB-12' }],
  [{ type: 'ip', value: '10.0.0.1', reason: '刷单' }, { type: 'ip', value: '10.0.0.1', reason: '刷单' }],
] as const)('blacklist body %#', (f, body) => {
  expect(blacklistBody({ ...f })).toStrictEqual(body)
})

test.each([
  [{ title: ' T ', content: '', software_id: null }, { title: ' T ', content: '' }],
  [{ title: 'T', content: 'c', software_id: undefined }, { title: 'T', content: 'c' }],
  [{ title: 'T', content: 'c', software_id: '' }, { title: 'T', content: 'c' }],
  [{ title: 'T', content: 'c', software_id: 3 }, { title: 'T', content: 'c', software_id: 3 }],
] as const)('announcement body %#', (f, body) => {
  expect(announcementCreateBody({ ...f })).toStrictEqual(body)
})

const list = [{ id: 1, name: 'Alpha' }]
test.each([
  [1, undefined, 'Alpha'],
  [9, undefined, '#9'],
  [0, '全局', '全局'],
  [null, '全局', '全局'],
  [undefined, '全局', '全局'],
  [9, '全局', '#9'],
])('software %s (global text %s) reads %s', (id, globalText, shown) => {
  expect(softwareLabel(id as number | null | undefined, list, globalText)).toBe(shown)
})
