import { describe, expect, test } from 'vitest'
import type { CardRecord } from '../api/types'
import { cardsCsv, collectCards, csvField, eachCardPage, EXPORT_FORMATS, EXPORT_PAGE_SIZE, ExportCancelled, exportFileName, exportTime, keysTxt } from './cardExport'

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

const HEADER = '卡密,软件,状态,时长,已解绑次数,解绑上限,HWID,首次IP,创建时间,激活时间,到期时间,备注'

describe('CSV', () => {
  test.each([
    ['plain', 'plain'],
    ['a,b', '"a,b"'],
    ['a;b', '"a;b"'],
    ['a\tb', '"a\tb"'],
    ['say "hi"', '"say ""hi"""'],
    ['line\nbreak', '"line\nbreak"'],
    ['cr\r\nlf', '"cr\r\nlf"'],
    [' padded ', '" padded "'],
    ['', ''],
    [null, ''],
    [7, '7'],
    ['=HYPERLINK("http://x")', `"'=HYPERLINK(""http://x"")"`],
    ['+1', "'+1"],
    ['-2', "'-2"],
    ['@cmd', "'@cmd"],
    ['\t=cmd', `"'\t=cmd"`],
    ['\n=cmd', `"'\n=cmd"`],
    ['  =cmd', "'  =cmd"],
    // split on ";" or a tab, the part after it must not become a live formula
    ['x;=cmd|calc', '"x;=cmd|calc"'],
    ['x\t=cmd', '"x\t=cmd"'],
    ['中文备注', '中文备注'],
  ])('field %j is written as %j', (value, written) => {
    expect(csvField(value)).toBe(written)
  })

  test('a card a line: unbinds as two plain numbers, times readable, a remark with a comma, a quote and a line break survives', () => {
    const remarks = '给代理，"加急"\n第二行'
    const text = cardsCsv([
      card(1, {
        remarks,
        status: 'banned',
        hwid: 'HW-1',
        first_ip: '10.0.0.1',
        unbind_count: 2,
        unbind_limit: 3,
        created_at: '2026-01-02T03:04:05',
        activated_at: '2026-01-03T00:00:00',
        expire_date: '2026-02-02T00:00:00',
      }),
      card(2, { status: 'odd', duration_unit: 'permanent', unbind_limit: 0, expire_date: null }),
      card(3),
    ])
    expect(text.startsWith(`\uFEFF${HEADER}\r\n`)).toBe(true)
    expect(text.endsWith('\r\n')).toBe(true)
    expect(parseCsv(text.slice(1))).toEqual([
      HEADER.split(','),
      ['KEY-1', '演示软件', '已封禁', '30 天', '2', '3', 'HW-1', '10.0.0.1', '2026-01-02 03:04:05', '2026-01-03 00:00:00', '2026-02-02 00:00:00', remarks],
      ['KEY-2', '演示软件', 'odd', '永久', '0', '0', '', '', '', '', '永久', ''],
      ['KEY-3', '演示软件', '未使用', '30 天', '0', '', '', '', '', '', '激活后计时', ''],
    ])
  })

  test('no cards: the header alone', () => {
    expect(cardsCsv([])).toBe(`\uFEFF${HEADER}\r\n`)
    expect(keysTxt([])).toBe('')
  })

  // Server texts the console does not know are written as received, so they are guarded too.
  test('every cell that can hold server text is guarded', () => {
    const rows = parseCsv(
      cardsCsv([
        card(1, {
          key: '=k',
          software_name: '+s',
          status: '@st',
          duration_unit: '-u',
          duration_value: null,
          unbind_count: '=1' as never,
          unbind_limit: '-1' as never,
          hwid: '=h',
          first_ip: '+i',
          created_at: '=c',
          activated_at: '@a',
          expire_date: '-e',
          remarks: '=r',
        }),
      ]).slice(1),
    )
    expect(rows[1].every((cell) => cell.startsWith("'"))).toBe(true)
    expect(rows[1].length).toBe(12)
  })

  test('a missing duration keeps its text, guarded; an unreadable time is kept as received', () => {
    const rows = parseCsv(cardsCsv([card(1, { duration_value: null, expire_date: 'soon' })]).slice(1))
    expect(rows[1][3]).toBe("'- 天")
    expect(rows[1][10]).toBe('soon')
    expect(exportTime('2026-02-30T00:00:00', '永久')).toBe('2026-02-30T00:00:00')
  })

  test('written page by page, the file is the same as written at once', () => {
    const all = Array.from({ length: 7 }, (_, i) => card(i + 1, { remarks: i % 2 ? 'a,b' : null }))
    for (const form of ['csv', 'txt'] as const) {
      const f = EXPORT_FORMATS[form]
      const paged = f.head + f.lines(all.slice(0, 3)) + f.lines([]) + f.lines(all.slice(3))
      expect(paged).toBe(f.head + f.lines(all))
    }
    expect(EXPORT_FORMATS.csv.head + EXPORT_FORMATS.csv.lines(all)).toBe(cardsCsv(all))
    expect(EXPORT_FORMATS.txt.lines(all)).toBe(keysTxt(all.map((c) => c.key)))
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
  // Cut by code points: an emoji at the cut stays whole, never half a pair.
  [`${'游'.repeat(59)}😀😀`, null, 'csv', `卡密-${'游'.repeat(59)}😀-全部-20260105-090807.csv`],
  ['cards\u202Evsc.sh', null, 'txt', '卡密-cards_vsc.sh-全部-20260105-090807.txt'],
  ['a／b\u0085c\u200Bd', null, 'txt', '卡密-a_b_c_d-全部-20260105-090807.txt'],
  ['lone\uD83D', null, 'txt', '卡密-lone_-全部-20260105-090807.txt'],
] as const)('file name for %j / %j (%s)', (instance, status, ext, name) => {
  expect(exportFileName(instance, status, ext, new Date(2026, 0, 5, 9, 8, 7))).toBe(name)
})

// The shell refuses a name over 255 UTF-8 bytes: long names of wide characters are cut to fit,
// at a code point's edge, with the rest of the name kept whole.
test.each([
  ['55 emoji', '😀'.repeat(55), 'unused'],
  ['60 emoji', '😀'.repeat(60), null],
  ['60 CJK', '游'.repeat(60), 'banned'],
  ['emoji after CJK', `${'游'.repeat(20)}${'😀'.repeat(40)}`, null],
  ['emoji status', '软件', '😀'.repeat(60)],
  ['both long', '😀'.repeat(60), '😀'.repeat(60)],
] as const)('file name within 255 bytes: %s', (_, instance, status) => {
  for (const ext of ['csv', 'txt'] as const) {
    const name = exportFileName(instance, status, ext, new Date(2026, 0, 5, 9, 8, 7))
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(255)
    expect(name).toMatch(new RegExp(`^卡密-.+-.+-20260105-090807\\.${ext}$`, 'u'))
    // No half of a surrogate pair: the name survives a round trip through UTF-8.
    expect(new TextDecoder().decode(new TextEncoder().encode(name))).toBe(name)
    const [, instancePart] = name.split('-')
    expect(instance.startsWith(instancePart)).toBe(true)
  }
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

  test('with onPage each page\'s new cards go there, duplicates once, and none are kept', async () => {
    let rows = many(600, 1).reverse()
    const fetch = async (page: number, size: number) => {
      const answer = { items: rows.slice((page - 1) * size, page * size), total: rows.length }
      if (page === 1) rows = [...many(10, 1001).reverse(), ...rows]
      return answer
    }
    const pages: number[][] = []
    const got = await collectCards(fetch, { onPage: (fresh) => pages.push(fresh.map((c) => c.id)) })
    const ids = pages.flat()
    expect(pages.map((p) => p.length)).toEqual([500, 100])
    expect(new Set(ids).size).toBe(600)
    expect(got.count).toBe(600)
    expect(got.cards).toEqual([])
  })

  test('a malformed answer counts as an empty page', async () => {
    const got = await collectCards(async () => ({ items: 'nope', total: 'x' }))
    expect(got.cards).toEqual([])
  })

  test('the next pages are asked for while a page is written, none past the last; pages are written in order, each card once', async () => {
    const s = server(many(1234))
    const written: number[][] = []
    const askedWhenWriting: number[] = []
    const walked = await eachCardPage(s.fetch, async (cards) => {
      askedWhenWriting.push(s.asked.length)
      await Promise.resolve()
      written.push(cards.map((c) => c.id))
    })
    expect(written.flat()).toEqual(many(1234).map((c) => c.id))
    expect(askedWhenWriting).toEqual([3, 3, 3])
    expect(walked).toEqual({ count: 1234, firstTotal: 1234, totalChanged: false })
  })

  test('a failed write ends the walk with its error and asks nothing more; a failed page likewise', async () => {
    const s = server(many(2000))
    await expect(eachCardPage(s.fetch, () => Promise.reject('保存文件失败：内容超过 256 MB'))).rejects.toBe('保存文件失败：内容超过 256 MB')
    expect(s.asked.length).toBe(3)
    let calls = 0
    const failing = async (page: number) => {
      calls++
      if (page === 2) throw new Error('down')
      return { items: many(500), total: 2000 }
    }
    await expect(eachCardPage(failing, () => undefined)).rejects.toThrow('down')
    expect(calls).toBe(3)
  })

  test('cancel asks for no further page', async () => {
    const s = server(many(3000))
    let stop = false
    await expect(
      collectCards(s.fetch, { cancelled: () => stop, onProgress: (p) => (stop = p.fetched >= 1000) }),
    ).rejects.toBeInstanceOf(ExportCancelled)
    expect(s.asked.length).toBe(3)
  })
})
