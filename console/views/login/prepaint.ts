// The login view as the page paints it before any of the application's code has run: index.html
// carries its markup (#prepaint, drawn by styles/login.css like the view itself), public/boot.js
// picks the theme and hides it when a session is stored. The operator can see it and type into it
// at once; the login view takes it over when it mounts, with what was typed, the focus and the
// caret, so that nothing visible changes. The page's entry loads this module before the
// application: it imports nothing heavier than a pure helper.
import { isImeEnter } from '../../utils/keys'
import { THEME_KEY, writeSetting } from '../../stores/settings'

const PREPAINT_ID = 'prepaint'

/**
 * What may hold the focus in either markup, found by the same selector in both: the focus moves
 * to the same place in the application's view.
 */
const FOCUSABLE = [
  'input[autocomplete="username"]',
  'input[autocomplete="current-password"]',
  '.theme-btn',
  '.submit-btn',
  '.links a[href$="/privacy.html"]',
  '.links a[href$="/terms.html"]',
]

/** What the operator did in the painted login view before the application took it over. */
export interface PrepaintState {
  username: string
  password: string
  passwordShown: boolean
  /** where the focus was, as a selector that finds the same place in the login view; null: none */
  focus: string | null
  /** the caret or selection of the focused input */
  selection: { start: number; end: number; direction: 'forward' | 'backward' | 'none' } | null
  /** a theme chosen with its button, or null when the stored one stands */
  theme: 'dark' | 'light' | null
  /** "登 录" was pressed (or Enter in the password) */
  submit: boolean
  /** the pointer is over the theme button (its tooltip is due) */
  themeHovered: boolean
}

function prepaint(): HTMLElement | null {
  return document.getElementById(PREPAINT_ID)
}

/** True while the painted login view is there, shown or not. */
export function prepaintPresent(): boolean {
  return prepaint() !== null
}

/** True while the painted login view is there and shown (no stored session hid it). */
export function prepaintShown(): boolean {
  return prepaint() !== null && document.documentElement.dataset.prepaint !== 'off'
}

const field = (root: HTMLElement, name: string) => root.querySelector<HTMLInputElement>(`input[name="${name}"]`)

/**
 * Gives the painted view the login view's own keys until the application is there: Enter in the
 * user name moves to the password, Enter in the password or "登 录" is kept and sent once the
 * application has taken over, the eye shows the password, the theme button switches the theme.
 */
export function servePrepaint(): void {
  const root = prepaint()
  if (!root) return
  const password = field(root, 'password')
  root.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || isImeEnter(e)) return
    const target = e.target as HTMLElement
    if (target.getAttribute('name') === 'username') {
      e.preventDefault()
      password?.focus()
    } else if (target === password) {
      e.preventDefault()
      root.dataset.submit = '1'
    }
  })
  root.addEventListener('click', (e) => {
    const button = (e.target as HTMLElement).closest('button')
    if (!button || !password) return
    if (button.classList.contains('submit-btn')) {
      root.dataset.submit = '1'
    } else if (button.classList.contains('eye-btn')) {
      const shown = password.type === 'password'
      password.type = shown ? 'text' : 'password'
      button.setAttribute('aria-label', shown ? '隐藏密码' : '显示密码')
      button.title = shown ? '隐藏密码' : '显示密码'
    } else if (button.classList.contains('theme-btn')) {
      const theme = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark'
      document.documentElement.dataset.theme = theme
      // Stored at once: the theme store, made as the application starts, reads it from there.
      writeSetting(THEME_KEY, theme)
      root.dataset.theme = theme
    }
  })
  // The eye is pressed with the pointer and must leave the focus (and caret) where it is.
  root.querySelector('.eye-btn')?.addEventListener('mousedown', (e) => e.preventDefault())
}

/** Reads what the operator did in the painted view and removes it; null when there is none. */
export function takePrepaint(): PrepaintState | null {
  const root = prepaint()
  if (!root) return null
  const shown = prepaintShown()
  const username = field(root, 'username')
  const password = field(root, 'password')
  const active = document.activeElement
  let focus: string | null = null
  let selection: PrepaintState['selection'] = null
  if (shown && active && root.contains(active)) {
    focus = FOCUSABLE.find((f) => active.matches(f)) ?? null
    if (active instanceof HTMLInputElement && active.selectionStart !== null && active.selectionEnd !== null) {
      selection = { start: active.selectionStart, end: active.selectionEnd, direction: active.selectionDirection ?? 'none' }
    }
  }
  const theme = root.dataset.theme
  const state: PrepaintState = {
    username: shown ? (username?.value ?? '') : '',
    password: shown ? (password?.value ?? '') : '',
    passwordShown: shown && password?.type === 'text',
    focus,
    selection,
    theme: theme === 'dark' || theme === 'light' ? theme : null,
    submit: shown && root.dataset.submit === '1',
    themeHovered: shown && root.querySelector('.theme-btn')?.matches(':hover') === true,
  }
  root.remove()
  return state
}

/** Removes the painted view unread: the first view is another one. */
export function dropPrepaint(): void {
  prepaint()?.remove()
}
