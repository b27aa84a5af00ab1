import { ref, type Ref } from 'vue'
import { ElMessage } from 'element-plus'
import type { AxiosResponse } from 'axios'
import { errorText } from '../utils/errorText'

/** One page as the server answers a paged list. */
export interface Paged<T> {
  items: T[]
  total: number
}

export interface PagedListOptions {
  /** Rows per page (sent as `page_size`). */
  pageSize: number
  /** Error toast when a load fails: the server's `detail` when it sent one, else this text. */
  fallback: string
  /** Set for views whose failure toast never shows the server's `detail`. */
  fallbackOnly?: boolean
  /** Called after every load that replaced the rows (e.g. to clear a table's selection). */
  onLoaded?: () => void
}

export interface PagedList<T> {
  page: Ref<number>
  pageSize: number
  items: Ref<T[]>
  total: Ref<number>
  loading: Ref<boolean>
  /** Loads the current page; when the total shrank below it, moves to the last page and loads that. */
  load: () => Promise<void>
  /** Goes to page 1 and loads (filter changes). */
  reset: () => Promise<void>
  /** Goes to page `p` and loads (pager changes). */
  goTo: (p: number) => Promise<void>
}

/**
 * Paged table loading: `fetch` receives `page`/`page_size` and answers `{items, total}`.
 * On failure the rows and total keep what they held and one error toast is shown.
 * Only the latest load's answer is applied, so a slow earlier answer never overwrites a newer one.
 */
export function usePagedList<T>(
  fetch: (paging: { page: number; page_size: number }) => Promise<AxiosResponse<Paged<T>>>,
  options: PagedListOptions,
): PagedList<T> {
  const page = ref(1)
  // Deep, so a view may change a row in place (a new status, a cleared field) and see it drawn.
  const items = ref([]) as Ref<T[]>
  const total = ref(0)
  const loading = ref(false)
  let seq = 0

  async function load(): Promise<void> {
    const mine = ++seq
    loading.value = true
    try {
      const { data } = await fetch({ page: page.value, page_size: options.pageSize })
      if (mine !== seq) return
      const newTotal = Number(data?.total) || 0
      const lastPage = Math.max(1, Math.ceil(newTotal / options.pageSize))
      if (page.value > lastPage) {
        page.value = lastPage
        total.value = newTotal
        return await load()
      }
      items.value = Array.isArray(data?.items) ? data.items : []
      total.value = newTotal
      options.onLoaded?.()
    } catch (err) {
      if (mine !== seq) return
      ElMessage.error(options.fallbackOnly ? options.fallback : errorText(err, options.fallback))
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  async function reset(): Promise<void> {
    page.value = 1
    await load()
  }

  async function goTo(p: number): Promise<void> {
    page.value = p
    await load()
  }

  return { page, pageSize: options.pageSize, items, total, loading, load, reset, goTo }
}
