// Test helper: spies for every card and software request of the cards view, and a router for it. A test file mocks
// the endpoints with
//   vi.mock('../api/admin', async () => (await import('../testing/cardsApi')).cardsApi)
// and imports `cardsApi` from here: the mock and the test then share the same spies.
import { vi } from 'vitest'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

export const cardsApi = {
  getCards: vi.fn(),
  getSoftware: vi.fn(),
  updateCard: vi.fn(),
  resetCardHwid: vi.fn(),
  setCardsStatus: vi.fn(),
  deleteCards: vi.fn(),
  batchBanFirstIp: vi.fn(),
  generateCards: vi.fn(),
  batchResetHwid: vi.fn(),
  batchRemarks: vi.fn(),
  batchUnbindLimit: vi.fn(),
}

/** A router standing at `/admin/cards` (with `query`), for mounting the cards view alone. */
export async function cardsRouter(query: Record<string, string> = {}): Promise<Router> {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/admin/cards', component: { render: () => null } }] })
  await router.push({ path: '/admin/cards', query })
  return router
}
