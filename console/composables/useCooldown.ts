import { getCurrentScope, onScopeDispose, ref } from 'vue'

/**
 * A whole-second countdown: `start(n)` sets the remaining seconds and ticks one down every
 * 1000 ms until it reaches 0; a new start replaces a running one. Stopped with its owner.
 */
export function useCooldown() {
  const remaining = ref(0)
  let timer: ReturnType<typeof setInterval> | null = null

  function stop(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  function start(seconds: number): void {
    stop()
    remaining.value = seconds
    if (seconds <= 0) return
    timer = setInterval(() => {
      remaining.value -= 1
      if (remaining.value <= 0) stop()
    }, 1000)
  }

  function reset(): void {
    stop()
    remaining.value = 0
  }

  if (getCurrentScope()) onScopeDispose(stop)
  return { remaining, start, stop, reset }
}
