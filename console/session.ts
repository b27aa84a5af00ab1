// How the session meets the client and the router: the one place that wires the client's 401
// reaction, used by main.ts and by the tests' app harness alike.
import type { Pinia } from 'pinia'
import type { Router } from 'vue-router'
import { installClientHooks } from './api/client'
import { closeConfirmations } from './composables/confirmations'
import { useUserStore } from './stores/user'

export function installSession(pinia: Pinia, router: Router): void {
  // The store is reached lazily: it is created by the guard's first run, not here.
  installClientHooks({
    token: () => useUserStore(pinia).token,
    onUnauthorized: async () => {
      useUserStore(pinia).logout()
      // A question the old session asked must neither stay over the login view nor act later.
      // The views' own dialogs go with their views; confirmation boxes live outside them.
      closeConfirmations()
      await router.replace({ name: 'Login' })
    },
  })
}
