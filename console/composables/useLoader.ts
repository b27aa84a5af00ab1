import { ref, type Ref } from 'vue'
import { ElMessage } from 'element-plus'
import type { AxiosResponse } from 'axios'
import { errorText, type FailureRule } from '../utils/errorText'

export interface Loader {
  loading: Ref<boolean>
  /** Sends the request again; an answer to an earlier call that is still on its way is dropped. */
  load: () => Promise<void>
  /**
   * Why the newest load failed (the toast's text), until a load succeeds. A table shows it with
   * "重试" in its empty area, which is what it shows once a failure for another query emptied it.
   */
  failure: Ref<string | null>
}

/**
 * What a request asked for: method, address, parameters and body, read from the request's own
 * configuration (on its answer and on its failure alike), so the views need not describe their
 * filters a second time. Undefined for a value that did not come from the API client.
 */
function queryOf(settled: unknown): string | undefined {
  const config = (settled as { config?: { method?: string; url?: string; params?: unknown; data?: unknown } } | null)?.config
  if (!config || typeof config !== 'object') return undefined
  return JSON.stringify([config.method ?? '', config.url ?? '', config.params ?? null, config.data ?? null])
}

/** Nothing has been shown yet: any query differs from it. */
const NOTHING = Symbol('nothing shown')

/**
 * The one way a view loads what it shows: the newest request wins. Each `load` supersedes the
 * ones before it, so a slow answer for an old filter (or an old instance) is never applied and
 * never toasts; `loading` follows the newest request only. On failure one error toast says why,
 * by the view's failure rule. A failed reload of the query on screen keeps what is shown; a
 * failed load of another query (a new tab, filter or page) calls `clear`, so the old query's rows
 * never stand under the new one, and leaves the reason in `failure`.
 */
export function useLoader<T>(
  fetch: () => Promise<T>,
  apply: (value: T) => void | Promise<void>,
  failure: FailureRule,
  clear?: () => void,
): Loader {
  const loading = ref(false)
  const failed = ref<string | null>(null)
  let newest = 0
  let shown: string | undefined | typeof NOTHING = NOTHING

  async function load(): Promise<void> {
    const mine = ++newest
    loading.value = true
    try {
      const value = await fetch()
      if (mine !== newest) return
      shown = queryOf(value)
      failed.value = null
      await apply(value)
    } catch (err) {
      if (mine !== newest) return
      const text = errorText(err, failure)
      const asked = queryOf(err)
      if (asked !== shown) {
        shown = asked
        clear?.()
      }
      failed.value = text
      ElMessage.error(text)
    } finally {
      if (mine === newest) loading.value = false
    }
  }

  return { loading, load, failure: failed }
}

export interface ListLoader<T> extends Loader {
  items: Ref<T[]>
}

/** A whole list (no paging): the answer's array, or an empty list when the body is not one. */
export function useList<T>(
  fetch: () => Promise<AxiosResponse<unknown>>,
  failure: FailureRule,
  onLoaded?: (items: T[]) => void,
): ListLoader<T> {
  // Deep, so a view may change a row in place (a new status) and see it drawn.
  const items = ref([]) as Ref<T[]>
  const show = (rows: T[]): void => {
    items.value = rows
    onLoaded?.(rows)
  }
  const loader = useLoader(fetch, ({ data }) => show(Array.isArray(data) ? (data as T[]) : []), failure, () => show([]))
  return { items, ...loader }
}
