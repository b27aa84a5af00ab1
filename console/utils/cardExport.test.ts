import { describe, expect, test } from 'vitest'
import type { CardRecord } from '../api/types'
import { cardsCsv, collectCards, csvField, EXPORT_PAGE_SIZE, ExportCancelled, exportFileName, exportTime, keysTxt } from './cardExport'

const card = (id: number, over: Partial<CardRecord> = {}): CardRecord => ({
  id,
  key: `KEY-${id}`,
  software_name: '演示软件',
  status: 'unused',
  duration_unit: 'day',
  duration_value: 30,
  unbind_count: 0,
  unbind_limit: null,
  hwid: null,
  first_ip: null,
  expire_date: null,
  remarks: null,
  ...over,
})

/** Splits CSV text the way a spreadsheet reads it (quoted fields may hold commas and line breaks). */
function parseCsv(text: string): string[][] {
  const rows: string[][] = []
  let row: string[] = []
  let field = ''
  let quoted = false
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') (field += '"'), i++
      else if (ch === '"') quoted = false
      else field += ch
    } else if (ch === '"') quoted = true
    else if (ch === ',') row.push(field), (field = '')
    else if (ch === '\r' && text[i + 1] === '\n') row.push(field), rows.push(row), (row = []), (field = ''), i++
    else field += ch
  }
  return rows
}

describe('CSV', () => {
  test.each([
    ['plain', 'plain'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['line\nbreak', '"line\nbreak"'],
    ['cr\r\nlf', '"cr\r\nlf"'],
    [' padded ', '" padded "'],
    ['', ''],
    [null, ''],
    ['=HYPERLINK("http://x")', `"'=HYPERLINK(""http://x"")"`],
    ['+1', "'+1"],
    ['-2', "'-2"],
    ['@cmd', "'@cmd"],
    ['中文备注', '中文备注'],
  ])('field %j is written as %j', (value, written) => {
    expect(csvField(value)).toBe(written)
  })

  test('a remark with a comma, a quote and a line break survives a round trip; the file starts with a BOM', () => {
    const remarks = '给代理，"加急"\n第二行'
    const text = cardsCsv([
      card(1, { remarks, status: 'banned', hwid: 'HW-1', first_ip: '10.0.0.1', unbind_count: 2, unbind_limit: 3 }),
      card(2, { status: 'odd', duration_unit: 'permanent', expire_date: '2026-12-16T08:05:01' }),
    ])
    expect(text.startsWith('\uFEFF卡密,软件,状态,时长,解绑,HWID,首次IP,到期时间,备注\r\n')).toBe(true)
    expect(text.endsWith('\r\n')).toBe(true)
    const rows = parseCsv(text.slice(1))
    expect(rows).toEqual([
      ['卡密', '软件', '状态', '时长', '解绑', 'HWID', '首次IP', '到期时间', '备注'],
      ['KEY-1', '演示软件', '已封禁', '30 天', '2 / 3', 'HW-1', '10.0.0.1', '永久', remarks],
      ['KEY-2', '演示软件', 'odd', '永久', '0 / ∞', '', '', '2026-12-16 08:05:01', ''],
    ])
  })

  test('no cards: the header alone', () => {
    expect(cardsCsv([])).toBe('\uFEFF卡密,软件,状态,时长,解绑,HWID,首次IP,到期时间,备注\r\n')
    expect(keysTxt([])).toBe('')
  })

  test('a missing duration keeps its "-" unguarded; an unreadable time is kept as received', () => {
    const rows = parseCsv(cardsCsv([card(1, { duration_value: null, expire_date: 'soon' })]).slice(1))
    expect(rows[1][3]).toBe('- 天')
    expect(rows[1][7]).toBe('soon')
    expect(exportTime('2026-02-30T00:00:00', '永久')).toBe('2026-02-30T00:00:00')
  })
})

test('TXT: one key a line', () => {
  expect(keysTxt(['A', 'B', 'C'])).toBe('A\nB\nC\n')
})

test.each([
  ['演示软件', 'unused', 'csv', '卡密-演示软件-未使用-20260105-090807.csv'],
  [null, null, 'txt', '卡密-全部-全部-20260105-090807.txt'],
  ['a/b:c', 'banned', 'csv', '卡密-a_b_c-已封禁-20260105-090807.csv'],
  ['  ', 'weird', 'txt', '卡密-全部-weird-20260105-090807.txt'],
] as const)('file name for %j / %j (%s)', (instance, status, ext, name) => {
  expect(exportFileName(instance, status, ext, new Date(2026, 0, 5, 9, 8, 7))).toBe(name)
})

describe('collecting a filter page by page', () => {
  /** A server over `rows` that answers at most `cap` rows a page, whatever was asked. */
  function server(rows: CardRecord[], cap = EXPORT_PAGE_SIZE) {
    const asked: Array<[number, number]> = []
    const fetch = async (page: number, size: number) => {
      asked.push([page, size])
      const n = Math.min(size, cap)
      return { items: rows.slice((page - 1) * n, page * n), total: rows.length }
    }
    return { fetch, asked }
  }
  const many = (n: number, from = 1) => Array.from({ length: n }, (_, i) => card(from + i))

  test.each([
    ['nothing matches', 0, EXPORT_PAGE_SIZE, 1],
    ['one short page', 7, EXPORT_PAGE_SIZE, 1],
    ['exactly one full page', 500, EXPORT_PAGE_SIZE, 1],
    ['several pages', 1234, EXPORT_PAGE_SIZE, 3],
    ['a server that returns fewer rows than asked', 1234, 100, 13],
  ])('%s', async (_, n, cap, requests) => {
    const s = server(many(n), cap)
    const progress: number[] = []
    const got = await collectCards(s.fetch, { onProgress: (p) => progress.push(p.fetched) })
    expect(got.cards.map((c) => c.id)).toEqual(many(n).map((c) => c.id))
    expect(got.totalChanged).toBe(false)
    expect(s.asked.length).toBe(requests)
    expect(s.asked.every(([, size]) => size === 500)).toBe(true)
    expect(progress.at(-1)).toBe(n)
  })

  test('cards added during the export: rows shift, each is written once, and the change is reported', async () => {
    let rows = many(600, 1).reverse() // newest first, as the server lists them
    const fetch = async (page: number, size: number) => {
      const answer = { items: rows.slice((page - 1) * size, page * size), total: rows.length }
      if (page === 1) rows = [...many(10, 1001).reverse(), ...rows] // ten new cards push rows down
      return answer
    }
    const got = await collectCards(fetch)
    const ids = got.cards.map((c) => c.id)
    expect(new Set(ids).size).toBe(ids.length)
    expect(ids.filter((id) => id <= 600).length).toBe(600)
    expect(got.firstTotal).toBe(600)
    expect(got.totalChanged).toBe(true)
  })

  test('cards deleted during the export: an empty page ends it, and the change is reported', async () => {
    let rows = many(700)
    const fetch = async (page: number, size: number) => {
      const answer = { items: rows.slice((page - 1) * size, page * size), total: rows.length }
      rows = rows.slice(0, 400)
      return answer
    }
    const got = await collectCards(fetch)
    expect(got.cards.length).toBe(500)
    expect(got.totalChanged).toBe(true)
  })

  test('a server that ignores the page number ends after the first repeat', async () => {
    const rows = many(800)
    let calls = 0
    const got = await collectCards(async () => (calls++, { items: rows.slice(0, 500), total: 800 }))
    expect(calls).toBe(2)
    expect(got.cards.length).toBe(500)
    expect(got.totalChanged).toBe(true)
  })

  test('a malformed answer counts as an empty page', async () => {
    const got = await collectCards(async () => ({ items: 'nope', total: 'x' }))
    expect(got.cards).toEqual([])
  })

  test('cancel stops before the next page', async () => {
    const s = server(many(2000))
    let stop = false
    await expect(
      collectCards(s.fetch, { cancelled: () => stop, onProgress: (p) => (stop = p.fetched >= 1000) }),
    ).rejects.toBeInstanceOf(ExportCancelled)
    expect(s.asked.length).toBe(2)
  })
})
