import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { effectScope } from 'vue'
import { useCooldown } from './useCooldown'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

test('counts down once a second to 0 and stops; a new start replaces a running one', () => {
  const scope = effectScope()
  const c = scope.run(() => useCooldown())!
  c.start(3)
  const seen = [c.remaining.value]
  for (let i = 0; i < 3; i++) {
    vi.advanceTimersByTime(1000)
    seen.push(c.remaining.value)
  }
  expect(seen).toEqual([3, 2, 1, 0])
  expect(vi.getTimerCount()).toBe(0)

  c.start(30)
  vi.advanceTimersByTime(500)
  c.start(5)
  vi.advanceTimersByTime(1000)
  expect(c.remaining.value).toBe(4)
  expect(vi.getTimerCount()).toBe(1)

  c.reset()
  expect(c.remaining.value).toBe(0)
  expect(vi.getTimerCount()).toBe(0)
  scope.stop()
})

test('the timer dies with its owner', () => {
  const scope = effectScope()
  const c = scope.run(() => useCooldown())!
  c.start(60)
  scope.stop()
  expect(vi.getTimerCount()).toBe(0)
})
