import DOMPurify from 'dompurify'

/**
 * The server-rendered guide reduced to structure and formatting: scripts, event-handler
 * attributes, javascript: links and embedded frames go. Style elements and forms go too:
 * an inserted <style> would restyle the whole console, and a form could post from it.
 */
export function sanitizeGuide(html: string): string {
  return DOMPurify.sanitize(html, { FORBID_TAGS: ['style', 'form'] })
}
