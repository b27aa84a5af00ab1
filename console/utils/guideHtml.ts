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

/** The addresses of a `srcset`, read as the browser reads them (a data: address keeps its commas). */
function srcsetAddresses(value: string): string[] {
  const out: string[] = []
  let i = 0
  while (i < value.length) {
    while (i < value.length && /[\s,]/.test(value[i])) i++
    if (i >= value.length) break
    let j = i
    while (j < value.length && !/\s/.test(value[j])) j++
    let address = value.slice(i, j)
    i = j
    if (address.endsWith(',')) address = address.replace(/,+$/, '')
    else {
      // the descriptors, up to the next comma outside parentheses
      let depth = 0
      for (; i < value.length && (value[i] !== ',' || depth > 0); i++) {
        if (value[i] === '(') depth++
        else if (value[i] === ')') depth = Math.max(0, depth - 1)
      }
    }
    out.push(address)
  }
  return out
}

// Attributes whose address the browser fetches as it shows the element. `href` is one too except
// on a link (on an SVG <image>, <feImage>, <use> it is the picture itself).
const FETCHED = new Set(['src', 'poster', 'background', 'lowsrc', 'dynsrc', 'data'])
const LINKS = new Set(['a', 'area'])

/** Whether an attribute makes the browser fetch an address from elsewhere. */
function fetchesForeign(el: Element, attr: Attr): boolean {
  const name = attr.name.toLowerCase()
  if (name === 'srcset') return srcsetAddresses(attr.value).some((u) => !ownImage(u))
  if (FETCHED.has(name)) return !ownImage(attr.value)
  if ((name === 'href' || name === 'xlink:href') && !LINKS.has(el.localName.toLowerCase())) return !ownImage(attr.value)
  // SVG paint, filter, mask, clip-path and marker references: url(…); one that cannot be read
  // counts as foreign.
  const refs = attr.value.match(/url\s*\(/gi)?.length ?? 0
  if (refs === 0) return false
  const inside = Array.from(attr.value.matchAll(/url\s*\(\s*(['"]?)([^'")]*)\1\s*\)/gi), (m) => m[2])
  return inside.length !== refs || inside.some((u) => !ownImage(u))
}

/**
 * Holds the image rule for every form a picture can take: an <img> with any address from
 * elsewhere (its `src`, a `srcset` candidate) becomes its alt text; a <source> or <track> from
 * elsewhere goes (a <picture> then shows its <img>); any other attribute that fetches from
 * elsewhere (`poster`, a media `src`, `background`, an SVG image's `href`, `url(…)`) goes; and a
 * <video> or <audio> left with nothing to play shows its fallback text instead.
 */
function keepOwnImages(root: DocumentFragment): void {
  for (const el of Array.from(root.querySelectorAll('*'))) {
    const foreign = Array.from(el.attributes).filter((a) => fetchesForeign(el, a))
    if (foreign.length === 0) continue
    const tag = el.localName.toLowerCase()
    if (tag === 'img') el.replaceWith(document.createTextNode(el.getAttribute('alt') ?? ''))
    else if (tag === 'source' || tag === 'track') el.remove()
    else for (const a of foreign) el.removeAttributeNode(a)
  }
  for (const media of Array.from(root.querySelectorAll('video, audio'))) {
    if (media.hasAttribute('src') || media.querySelector('source')) continue
    media.querySelectorAll('track').forEach((t) => t.remove())
    media.replaceWith(...Array.from(media.childNodes))
  }
}

/**
 * The server-rendered guide reduced to structure and formatting: scripts, event-handler
 * attributes, javascript: links and embedded frames go. Style elements, `style`, `class` and
 * `id` attributes, forms and form controls go too: an inserted <style> would restyle the whole
 * console, a `position: fixed` element (or one of the console's own fixed-position classes) could
 * cover it with a fake prompt, and a form could post from it. Pictures from elsewhere (a beacon
 * that tells a server who reads the guide) go in every form, see keepOwnImages. Links either open
 * in the default browser (http(s), mailto, tel), stay in-page anchors (#…), or lose their address;
 * image-map areas go (a click on one would take the console's only window).
 */
export function sanitizeGuide(html: string): string {
  const fragment = guidePurifier().sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'select', 'option', 'optgroup', 'textarea', 'datalist', 'output', 'area'],
    FORBID_ATTR: ['style', 'class', 'id'],
    ALLOW_DATA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  })
  // The library's types allow no fragment (it never happens with a string in); nothing is then shown.
  if (!fragment) return ''
  keepOwnImages(fragment)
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
