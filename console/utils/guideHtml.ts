import DOMPurify from 'dompurify'

const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/i

let purifier: ReturnType<typeof DOMPurify> | null = null

// An instance of its own, so that its link hook never touches other sanitising.
function guidePurifier(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier
  const p = DOMPurify(window)
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName !== 'A') return
    const a = node as Element
    const href = (a.getAttribute('href') ?? '').trim()
    a.removeAttribute('target')
    if (EXTERNAL.test(href)) {
      // The shell's link rule hands a target="_blank" link to the default browser; the
      // scheme is written in lower case as that rule reads it.
      a.setAttribute('href', href.replace(/^[a-z]+:/i, (s) => s.toLowerCase()))
      a.setAttribute('target', '_blank')
      a.setAttribute('rel', 'noopener noreferrer')
    } else if (!href.startsWith('#')) {
      // A relative address would take the console's only window to a page of its own origin.
      a.removeAttribute('href')
    }
  })
  return (purifier = p)
}

/**
 * The server-rendered guide reduced to structure and formatting: scripts, event-handler
 * attributes, javascript: links and embedded frames go. Style elements, `style` attributes and
 * forms go too: an inserted <style> would restyle the whole console, a `position: fixed` element
 * could cover it, and a form could post from it. Links either open in the default browser
 * (http(s), mailto, tel), stay in-page anchors (#…), or lose their address.
 */
export function sanitizeGuide(html: string): string {
  return guidePurifier().sanitize(html, { FORBID_TAGS: ['style', 'form'], FORBID_ATTR: ['style'] })
}

/**
 * What a click on the guide does: an in-page anchor scrolls inside `root` and leaves the route
 * alone; an external link goes to `open` unless the shell's link rule has already taken it; no
 * link may navigate the window.
 */
export function guideClick(e: MouseEvent, root: HTMLElement, open: (url: string) => void): void {
  const a = (e.target as Element | null)?.closest?.('a')
  if (!a || !root.contains(a)) return
  const href = a.getAttribute('href') ?? ''
  if (href.startsWith('#')) {
    e.preventDefault()
    const id = decodeURIComponent(href.slice(1))
    if (id === '') return
    const target = Array.from(root.querySelectorAll<HTMLElement>('[id], a[name]')).find(
      (el) => el.id === id || el.getAttribute('name') === id,
    )
    target?.scrollIntoView({ block: 'start', behavior: 'smooth' })
    return
  }
  if (e.defaultPrevented) return
  e.preventDefault()
  if (a.getAttribute('target') === '_blank' && EXTERNAL.test(href)) open(href)
}
