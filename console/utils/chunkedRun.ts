// An action on many cards at once, sent in chunks: the ids split into requests the server accepts,
// sent one after another with progress and a way to stop, the answers' counts summed, and the
// chunks that failed kept so that exactly those can be sent again.

/**
 * Ids per request. The server takes up to 10 000 ids in a body, but a delete carries its ids in
 * the URL (`card_ids=…` once per id), and the sandbox's HTTP library, like nginx by default,
 * refuses a request line over 8 KiB: 400 ids of up to eight digits stay well inside it.
 */
export const BATCH_CHUNK = 400

/** `ids` in pieces of at most `size`, in order. */
export function chunkIds<T>(ids: readonly T[], size = BATCH_CHUNK): T[][] {
  const out: T[][] = []
  for (let i = 0; i < ids.length; i += size) out.push(ids.slice(i, i + size))
  return out
}

export interface ChunkFailure<T> {
  ids: T[]
  error: unknown
}

export interface ChunkedResult<A, T> {
  /** the answers of the chunks that succeeded, in order */
  answers: A[]
  /** ids in the chunks that succeeded */
  sent: number
  failed: ChunkFailure<T>[]
  /** stopped by `cancelled` before every chunk was sent */
  cancelled: boolean
}

/**
 * Sends the chunks one after another; a failed chunk is kept and the next one still goes.
 * `cancelled` is asked before each chunk, so a cancel lets the chunk in flight finish and sends
 * nothing after it. `onProgress` hears the ids done (sent or failed) after each chunk.
 */
export async function runChunks<A, T>(
  chunks: readonly T[][],
  send: (ids: T[]) => Promise<A>,
  opts: { cancelled?: () => boolean; onProgress?: (done: number) => void } = {},
): Promise<ChunkedResult<A, T>> {
  const result: ChunkedResult<A, T> = { answers: [], sent: 0, failed: [], cancelled: false }
  let done = 0
  for (const ids of chunks) {
    if (opts.cancelled?.()) {
      result.cancelled = true
      break
    }
    try {
      result.answers.push(await send(ids))
      result.sent += ids.length
    } catch (error) {
      result.failed.push({ ids, error })
    }
    done += ids.length
    opts.onProgress?.(done)
  }
  return result
}

/** A count with its thousands set apart by spaces: 1498 → "1 498". */
export function groupDigits(n: number): string {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ' ')
}

/** The sum of one numeric field over the answers; a missing or non-numeric field counts 0. */
export function sumField(answers: readonly unknown[], field: string): number {
  let sum = 0
  for (const a of answers) {
    const v = Number((a as Record<string, unknown> | null | undefined)?.[field])
    if (Number.isFinite(v)) sum += v
  }
  return sum
}
