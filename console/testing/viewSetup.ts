// Test helper: the setup shared by the table tests that mount several views against the fake
// network. Each test starts on an empty page with a fresh store, clean toolkit spies and a new
// fake network; its views are unmounted and the network restored afterwards.
import { afterEach, beforeEach, vi } from 'vitest'
import { enableAutoUnmount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeNetwork, type FakeNetwork } from './fakeNetwork'
import { resetToolkit } from './toolkit'

/** Call once at the top of a test file; the returned network is the current test's. */
export function viewsOnFakeNetwork(): FakeNetwork {
  const net = {} as FakeNetwork
  enableAutoUnmount(afterEach)
  // Mounting the toolkit's tables is slow on a busy machine.
  vi.setConfig({ testTimeout: 30000 })
  beforeEach(() => {
    document.body.innerHTML = ''
    localStorage.clear()
    setActivePinia(createPinia())
    resetToolkit()
    Object.assign(net, fakeNetwork())
  })
  afterEach(() => net.restore())
  return net
}
