import { ref, type Ref } from 'vue'
import { ElMessage } from 'element-plus'
import type { AxiosResponse } from 'axios'
import { errorText, type FailureRule } from '../utils/errorText'

export interface Loader {
  loading: Ref<boolean>
  /** Sends the request again; an answer to an earlier call that is still on its way is dropped. */
  load: () => Promise<void>
}

/**
 * The one way a view loads what it shows: the newest request wins. Each `load` supersedes the
 * ones before it, so a slow answer for an old filter (or an old instance) is never applied and
 * never toasts; `loading` follows the newest request only. On failure what is shown stays and
 * one error toast says why, by the view's failure rule.
 */
export function useLoader<T>(
  fetch: () => Promise<T>,
  apply: (value: T) => void | Promise<void>,
  failure: FailureRule,
): Loader {
  const loading = ref(false)
  let newest = 0

  async function load(): Promise<void> {
    const mine = ++newest
    loading.value = true
    try {
      const value = await fetch()
      if (mine !== newest) return
      await apply(value)
    } catch (err) {
      if (mine !== newest) return
      ElMessage.error(errorText(err, failure))
    } finally {
      if (mine === newest) loading.value = false
    }
  }

  return { loading, load }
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
  const loader = useLoader(fetch, ({ data }) => {
    items.value = Array.isArray(data) ? (data as T[]) : []
    onLoaded?.(items.value)
  }, failure)
  return { items, ...loader }
}
