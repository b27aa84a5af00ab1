import { describe, expect, test } from 'vitest'
import { BATCH_CHUNK, chunkIds, groupDigits, runChunks, sumField } from './chunkedRun'

const range = (n: number, from = 1) => Array.from({ length: n }, (_, i) => from + i)

describe('chunks', () => {
  test.each([
    [0, []],
    [1, [1]],
    [BATCH_CHUNK, [BATCH_CHUNK]],
    [BATCH_CHUNK + 1, [BATCH_CHUNK, 1]],
    [1510, [400, 400, 400, 310]],
  ])('%i ids', (n, sizes) => {
    const chunks = chunkIds(range(n))
    expect(chunks.map((c) => c.length)).toEqual(sizes)
    expect(chunks.flat()).toEqual(range(n))
  })

  test('a delete chunk of the largest ids stays within an 8 KiB request line', () => {
    const query = chunkIds(range(BATCH_CHUNK, 99_999_999 - BATCH_CHUNK))[0].map((id) => `card_ids=${id}`).join('&')
    expect(`DELETE /api/desktop/cards?${query} HTTP/1.1`.length).toBeLessThan(8192)
  })
})

describe('sending chunks', () => {
  /** A server that answers `updated` = the chunk's size, failing the chunks whose index is listed. */
  function server(failing: number[] = []) {
    const sent: number[][] = []
    const send = async (ids: number[]) => {
      sent.push(ids)
      if (failing.includes(sent.length - 1)) throw new Error(`chunk ${sent.length - 1}`)
      return { updated: ids.length }
    }
    return { send, sent }
  }

  test.each([
    ['every chunk answers', [], 1510, 0],
    ['the second chunk fails, the rest still go', [1], 1110, 1],
    ['every chunk fails', [0, 1, 2, 3], 0, 4],
  ])('%s', async (_, failing, updated, failedChunks) => {
    const s = server(failing)
    const progress: number[] = []
    const got = await runChunks(chunkIds(range(1510)), s.send, { onProgress: (d) => progress.push(d) })
    expect(s.sent.length).toBe(4)
    expect(sumField(got.answers, 'updated')).toBe(updated)
    expect(got.sent).toBe(updated)
    expect(got.failed.map((f) => f.ids)).toEqual(failing.map((i) => s.sent[i]))
    expect(got.failed.length).toBe(failedChunks)
    expect(progress).toEqual([400, 800, 1200, 1510])
    expect(got.cancelled).toBe(false)
  })

  test('a retry of the failed part sends exactly those ids', async () => {
    const first = await runChunks(chunkIds(range(1510)), server([0, 2]).send)
    const again = server()
    const retry = await runChunks(first.failed.map((f) => f.ids), again.send)
    expect(again.sent.flat()).toEqual([...range(400), ...range(400, 801)])
    expect(retry.failed).toEqual([])
  })

  test('a cancel between chunks lets the chunk in flight finish and sends nothing after it', async () => {
    const s = server()
    let stop = false
    const send = async (ids: number[]) => {
      const answer = await s.send(ids)
      if (s.sent.length === 2) stop = true // the operator cancels while the second chunk is in flight
      return answer
    }
    const got = await runChunks(chunkIds(range(1510)), send, { cancelled: () => stop })
    expect(s.sent.length).toBe(2)
    expect(got.sent).toBe(800)
    expect(got.cancelled).toBe(true)
  })
})

test.each([
  [0, '0'],
  [999, '999'],
  [1498, '1 498'],
  [100000, '100 000'],
  [1234567, '1 234 567'],
])('groupDigits(%i)', (n, text) => {
  expect(groupDigits(n)).toBe(text)
})

test('sumField counts a missing or malformed field as 0', () => {
  expect(sumField([{ updated: 3 }, { updated: '4' }, {}, null, { updated: 'x' }], 'updated')).toBe(7)
})
