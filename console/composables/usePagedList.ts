import { ref, type Ref } from 'vue'
import type { AxiosResponse } from 'axios'
import type { FailureRule } from '../utils/errorText'
import type { Paged } from '../api/types'
import { useLoader, type Loader } from './useLoader'

export interface PagedListOptions {
  /** Rows per page (sent as `page_size`). */
  pageSize: number
  /** Error toast when a load fails (see `FailureRule`). */
  failure: FailureRule
  /** Called after every load that replaced the rows (e.g. to clear a table's selection). */
  onLoaded?: () => void
}

export interface PagedList<T> {
  page: Ref<number>
  pageSize: number
  items: Ref<T[]>
  total: Ref<number>
  loading: Ref<boolean>
  /** Why the newest load failed, until one succeeds (see `Loader.failure`). */
  failure: Ref<string | null>
  /** Loads the current page; when the total shrank below it, moves to the last page and loads that. */
  load: () => Promise<void>
  /** Goes to page 1 and loads (filter changes). */
  reset: () => Promise<void>
  /** Goes to page `p` and loads (pager changes). */
  goTo: (p: number) => Promise<void>
}

/**
 * Paged table loading on the one loader (`useLoader`: the newest request wins): `fetch` receives
 * `page`/`page_size` and answers `{items, total}`. A failed reload of the page on screen keeps
 * its rows and total; a failed load of another page or filter empties the table (see `useLoader`).
 */
export function usePagedList<T>(
  fetch: (paging: { page: number; page_size: number }) => Promise<AxiosResponse<Paged<T>>>,
  options: PagedListOptions,
): PagedList<T> {
  const page = ref(1)
  // Deep, so a view may change a row in place (a new status, a cleared field) and see it drawn.
  const items = ref([]) as Ref<T[]>
  const total = ref(0)

  const loader: Loader = useLoader(
    () => fetch({ page: page.value, page_size: options.pageSize }),
    async ({ data }): Promise<void> => {
      const newTotal = Number(data?.total) || 0
      const lastPage = Math.max(1, Math.ceil(newTotal / options.pageSize))
      if (page.value > lastPage) {
        page.value = lastPage
        total.value = newTotal
        return loader.load()
      }
      items.value = Array.isArray(data?.items) ? data.items : []
      total.value = newTotal
      options.onLoaded?.()
    },
    options.failure,
    // The total stays: the pager keeps its pages, so the operator can go back to one that loads.
    // (A total of 0 would also make the pager move a page 2 that failed to page 1, a load of
    // its own.)
    () => {
      items.value = []
      options.onLoaded?.()
    },
  )

  async function reset(): Promise<void> {
    page.value = 1
    await loader.load()
  }

  async function goTo(p: number): Promise<void> {
    page.value = p
    await loader.load()
  }

  return { page, pageSize: options.pageSize, items, total, loading: loader.loading, failure: loader.failure, load: loader.load, reset, goTo }
}
