/**
 * While the forced update shows, nothing but `keep` may be clicked or reached by keyboard:
 * every sibling of `keep` and of each of its ancestors is made inert, and so is every layer the
 * toolkit appends to the body later (a drop-down, a box or a toast opened by a request still
 * under way). Returns the release, which gives back exactly what it took.
 */
export function holdEverythingBut(keep: HTMLElement): () => void {
  const held = new Set<Element>()
  const hold = (el: Element) => {
    if (el === keep || el.contains(keep) || el.hasAttribute('inert')) return
    el.setAttribute('inert', '')
    held.add(el)
  }
  for (let node: HTMLElement | null = keep; node && node !== document.body; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement?.children ?? [])) hold(sibling)
  }
  const watcher = new MutationObserver((changes) => {
    for (const c of changes) for (const n of Array.from(c.addedNodes)) if (n instanceof Element) hold(n)
  })
  watcher.observe(document.body, { childList: true })
  // Focus must not stay on something that is now out of reach.
  const active = document.activeElement
  if (active instanceof HTMLElement && !keep.contains(active)) active.blur()
  return () => {
    watcher.disconnect()
    for (const el of held) el.removeAttribute('inert')
    held.clear()
  }
}
