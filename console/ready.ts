// The mark the shell's --screenshot, the start-up benchmark and the tests wait for: set once the
// first view can be seen and typed into. Free of imports: the page's entry loads it before the
// application.

/** Sets the mark once; later calls keep the first moment. */
export function markReady(): void {
  const root = document.documentElement
  if (root.dataset.consoleReady === '1') return
  root.dataset.consoleReady = '1'
  performance.mark('vantory:ready')
}

/**
 * Runs `then` once the frame that shows what has been rendered so far is painted: a frame's
 * callbacks run before its paint, a task queued from one runs after it. A hidden page draws no
 * frames, so there it runs at once.
 */
export function afterPaint(then: () => void): void {
  if (document.visibilityState === 'hidden') then()
  else requestAnimationFrame(() => setTimeout(then))
}
