import { describe, expect, test } from 'vitest'
import { entryKey, matchRank, paletteActions, paletteResults, remember, type PaletteEntry } from './palette'

const view = (label: string, path = `/admin/${label}`): PaletteEntry => ({ kind: 'view', id: path, label, path })

describe('matching a name', () => {
  test.each([
    ['卡密管理', '', 0],
    ['卡密管理', '卡密', 0],
    ['卡密管理', '管理', 1],
    ['卡密管理', 'kmgl', 2],
    ['卡密管理', 'KMGL', 2],
    ['卡密管理', 'kamiguanli', 2],
    ['卡密管理', 'kamigl', 2],
    ['卡密管理', 'ka mi', 2],
    ['卡密管理', 'gl', 3],
    ['卡密管理', 'guanli', 3],
    ['切换深色/浅色', 'qhss', 2],
    ['检查更新', 'jcgx', 2],
    ['卡密管理', 'kl', 4],
    ['卡密管理', 'xyz', null],
    ['卡密管理', '密卡', null],
    ['卡密管理', 'k-m', null],
  ])('%s for "%s"', (label, query, rank) => {
    expect(matchRank(label, query)).toBe(rank)
  })
})

describe('the results', () => {
  const entries = [view('数据面板'), view('卡密管理'), view('事件日志'), view('接入文档'), ...paletteActions(true)]

  test('with nothing typed: every entry, the recently used first, no card lookup', () => {
    const recent = [entryKey(entries[3]), entryKey(entries[1])]
    expect(paletteResults(entries, '', recent).map((e) => e.label)).toEqual([
      '接入文档',
      '卡密管理',
      '数据面板',
      '事件日志',
      '批量生成卡密',
      '导出卡密',
      '检查更新',
      '切换深色/浅色',
      '退出登录',
    ])
  })

  test('best matches first, the recently used first among equals, the card lookup last', () => {
    // "km": 卡密管理, 批量生成卡密 and 导出卡密 all hold 卡密 (km): the first at its start.
    expect(paletteResults(entries, 'km', []).map((e) => e.label)).toEqual(['卡密管理', '批量生成卡密', '导出卡密', '查找卡密「km」'])
    const recent = [entryKey(paletteActions(true)[1])]
    expect(paletteResults(entries, 'km', recent).map((e) => e.label)).toEqual(['卡密管理', '导出卡密', '批量生成卡密', '查找卡密「km」'])
  })

  test('text that names nothing leaves the card lookup alone, with the text trimmed', () => {
    expect(paletteResults(entries, ' TRY-MKJP ', [])).toEqual([{ kind: 'card', id: 'card', label: '查找卡密「TRY-MKJP」', keyword: 'TRY-MKJP' }])
  })

  test('generation only with card_create', () => {
    expect(paletteActions(false).map((e) => e.label)).not.toContain('批量生成卡密')
  })

  test('remembering moves an entry to the front, once, and keeps a bounded list', () => {
    expect(remember(['a', 'b', 'c'], 'c')).toEqual(['c', 'a', 'b'])
    expect(remember(['a', 'b'], 'x', 2)).toEqual(['x', 'a'])
  })
})
