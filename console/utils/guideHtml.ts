import DOMPurify from 'dompurify'

const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/i

// The attribute an in-page anchor's target keeps its name in: the guide's own `id`s go (a guide
// could otherwise take the console's ids and the rules written for them).
const ANCHOR = 'data-guide-anchor'

let purifier: ReturnType<typeof DOMPurify> | null = null

// An instance of its own, so that its hooks never touch other sanitising.
function guidePurifier(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier
  const p = DOMPurify(window)
  const ids = new WeakMap<Node, string>()
  p.addHook('beforeSanitizeAttributes', (node) => {
    const id = (node as Element).getAttribute?.('id')
    if (id) ids.set(node, id)
  })
  p.addHook('afterSanitizeAttributes', (node) => {
    const id = ids.get(node)
    if (id !== undefined) (node as Element).setAttribute(ANCHOR, id)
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

/** An image address the guide may keep: the app origin's own files and data: images. */
function ownImage(src: string): boolean {
  if (/^data:/i.test(src.trim())) return true
  try {
    return new URL(src, document.baseURI).origin === location.origin
  } catch {
    return false
  }
}

/**
 * The server-rendered guide reduced to structure and formatting: scripts, event-handler
 * attributes, javascript: links and embedded frames go. Style elements, `style`, `class` and
 * `id` attributes, forms and form controls go too: an inserted <style> would restyle the whole
 * console, a `position: fixed` element (or one of the console's own fixed-position classes) could
 * cover it with a fake prompt, and a form could post from it. Images from elsewhere (a beacon
 * that tells a server who reads the guide) become their alt text. Links either open in the
 * default browser (http(s), mailto, tel), stay in-page anchors (#…), or lose their address.
 */
export function sanitizeGuide(html: string): string {
  const fragment = guidePurifier().sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'select', 'option', 'optgroup', 'textarea', 'datalist', 'output'],
    FORBID_ATTR: ['style', 'class', 'id'],
    ALLOW_DATA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  })
  // The library's types allow no fragment (it never happens with a string in); nothing is then shown.
  if (!fragment) return ''
  for (const img of Array.from(fragment.querySelectorAll('img'))) {
    if (!ownImage(img.getAttribute('src') ?? '')) img.replaceWith(document.createTextNode(img.getAttribute('alt') ?? ''))
  }
  const box = document.createElement('div')
  box.append(fragment)
  return box.innerHTML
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
    const target = Array.from(root.querySelectorAll<HTMLElement>(`[${ANCHOR}], a[name]`)).find(
      (el) => el.getAttribute(ANCHOR) === id || el.getAttribute('name') === id,
    )
    target?.scrollIntoView({ block: 'start', behavior: 'smooth' })
    return
  }
  if (e.defaultPrevented) return
  e.preventDefault()
  if (a.getAttribute('target') === '_blank' && EXTERNAL.test(href)) open(href)
}
