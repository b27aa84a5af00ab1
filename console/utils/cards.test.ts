import { describe, it, expect } from 'vitest'
import {
  batchMenuItems,
  batchUnbindBody,
  cardAbilities,
  cardsQuery,
  defaultGenerationForm,
  durationText,
  expiryText,
  firstIpBanText,
  generationBody,
  rowFirstIpOutcome,
  rowMenuItems,
  statusTag,
  unbindText,
} from './cards'

describe('cell texts', () => {
  // A finite card gets its expiry at activation: without one it is not permanent.
  it.each([
    ['permanent', null, '永久'],
    ['permanent', '', '永久'],
    ['day', null, '激活后计时'],
    ['hour', undefined, '激活后计时'],
    ['odd', null, '激活后计时'],
    ['day', '2026-01-05T16:04:30', '2026/1/5 16:04:30'],
  ])('expiry of a %s card with %j → %s', (unit, expire, text) => {
    expect(expiryText({ duration_unit: unit, expire_date: expire })).toBe(text)
  })
  it.each([
    ['day', 30, '30 天'],
    ['hour', 2, '2 小时'],
    ['day', null, '- 天'],
    ['day', undefined, '- 天'],
    ['permanent', 30, '永久'],
    ['week', 3, '3 week'],
  ])('duration %s %s → %s', (unit, value, text) => {
    expect(durationText(unit, value)).toBe(text)
  })
  it.each([
    [2, null, '2 / ∞'],
    [2, undefined, '2 / ∞'],
    [1, 0, '1 / 0'],
    [0, 3, '0 / 3'],
  ])('unbind %s of %s → %s', (count, limit, text) => {
    expect(unbindText(count, limit)).toBe(text)
  })
  it.each([
    ['unused', '未使用', 'info'],
    ['used', '已激活', 'success'],
    ['expired', '已过期', 'warning'],
    ['banned', '已封禁', 'danger'],
    ['frozen', 'frozen', 'info'],
  ])('status %s → %s (%s)', (s, label, type) => {
    expect(statusTag(s)).toEqual({ label, type })
  })
})

describe('list query', () => {
  it.each([
    [{ keyword: '' }, 1, { page: 1, page_size: 20 }],
    [{ keyword: '   ' }, 1, { keyword: '   ', page: 1, page_size: 20 }],
    [{ software_id: 3, status: 'banned', keyword: 'AB' }, 2, { software_id: 3, status: 'banned', keyword: 'AB', page: 2, page_size: 20 }],
    [{ software_id: null, status: null, keyword: '' }, 1, { page: 1, page_size: 20 }],
  ])('%j on page %s', (filters, page, query) => {
    expect(cardsQuery(filters, page, 20)).toEqual(query)
  })
})

describe('generation body', () => {
  const base = { ...defaultGenerationForm(), software_id: 4 }
  it.each([
    ['day, unlimited', { duration_unit: 'day' as const, unlimited: true }, { software_id: 4, count: 10, duration_unit: 'day', duration_value: 30 }],
    ['hour, limit 2', { duration_unit: 'hour' as const, duration_value: 5, unlimited: false, unbind_limit: 2 }, { software_id: 4, count: 10, duration_unit: 'hour', duration_value: 5, unbind_limit: 2 }],
    ['permanent, unlimited', { duration_unit: 'permanent' as const, unlimited: true }, { software_id: 4, count: 10, duration_unit: 'permanent' }],
    ['permanent, limit 0', { duration_unit: 'permanent' as const, unlimited: false, unbind_limit: 0 }, { software_id: 4, count: 10, duration_unit: 'permanent', unbind_limit: 0 }],
    ['texts', { prefix: '  ', remarks: 'r' }, { software_id: 4, count: 10, duration_unit: 'day', duration_value: 30, prefix: '  ', remarks: 'r' }],
  ])('%s', (_name, change, body) => {
    expect(generationBody({ ...base, ...change })).toStrictEqual(body)
  })
})

describe('batch unbind-limit body', () => {
  it.each([
    [true, 5, null],
    [false, 0, 0],
    [false, 3, 3],
  ])('unlimited %s, limit %s → %s', (unlimited, limit, sent) => {
    expect(batchUnbindBody([1, 2], unlimited, limit)).toStrictEqual({ card_ids: [1, 2], unbind_limit: sent })
  })
})

describe('first-IP ban toasts', () => {
  it.each([
    [{ banned: 0, already_exists: 2, skipped_no_ip: 1 }, '新增封禁 0 个IP、2 个已在黑名单、1 张未激活已跳过'],
    [{ banned: 3, already_exists: 0, skipped_no_ip: 0 }, '新增封禁 3 个IP'],
    [{ banned: 1, skipped_no_ip: 2 }, '新增封禁 1 个IP、2 张未激活已跳过'],
    [{}, '新增封禁 0 个IP'],
  ])('batch %j', (data, text) => {
    expect(firstIpBanText(data)).toBe(text)
  })
  it.each([
    [{ banned: 1, already_exists: 0 }, { kind: 'success', text: 'IP 「1.2.3.4」 已加入黑名单' }],
    [{ banned: 0, already_exists: 1 }, { kind: 'info', text: 'IP 「1.2.3.4」 已在黑名单中' }],
    [{ banned: 0, already_exists: 0, skipped_no_ip: 1 }, null],
  ])('row %j', (data, outcome) => {
    expect(rowFirstIpOutcome(data, '1.2.3.4')).toEqual(outcome)
  })
})

describe('permission matrix', () => {
  const of = (perms: string[]) => cardAbilities((p) => perms.includes(p))
  it.each([
    ['nothing', [], '1.1.1.1', ['复制卡密'], []],
    ['blacklist only', ['blacklist_manage'], '1.1.1.1', ['复制卡密', '封禁首次IP'], ['封禁选中卡密的首次IP']],
    ['blacklist, card without IP', ['blacklist_manage'], '', ['复制卡密'], ['封禁选中卡密的首次IP']],
    ['edit', ['card_edit'], null, ['重置机器码', '重置解绑次数', '复制卡密'], ['设置备注', '设置解绑上限']],
    [
      'everything',
      ['card_edit', 'card_delete', 'blacklist_manage', 'card_ban', 'card_create'],
      '1.1.1.1',
      ['重置机器码', '重置解绑次数', '复制卡密', '封禁首次IP', '删除卡密'],
      ['设置备注', '设置解绑上限', '封禁选中卡密的首次IP'],
    ],
  ])('%s', (_n, perms, ip, rowItems, batchItems) => {
    const a = of(perms)
    expect(rowMenuItems(a, ip)).toEqual(rowItems)
    expect(batchMenuItems(a)).toEqual(batchItems)
  })
})
