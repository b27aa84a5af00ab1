// The toolkit's toast for the code the login route runs (the page's root, the login view): loaded
// when first needed, so that the route's scripts and styles carry neither the toast nor the style
// sheets it brings. The views behind the layout import ElMessage as usual; the layout has loaded it.
type Kind = 'success' | 'error'

let loading: Promise<typeof import('./toastBox').default> | null = null

/** Starts loading the toast, e.g. as a request begins whose answer will be shown as one. */
export function loadToast(): Promise<typeof import('./toastBox').default> {
  return (loading ??= import('./toastBox').then((m) => m.default))
}

/** Shows a toast of `kind` once the toast has loaded. */
export async function toast(kind: Kind, text: string): Promise<void> {
  ;(await loadToast())[kind](text)
}
