/**
 * The Enter that picks a candidate of an input method (Chinese typing) is not a command: the
 * field's text is not complete yet. Only keydown tells: the keyup of that Enter comes after the
 * composition has ended.
 */
export function isImeEnter(e: KeyboardEvent): boolean {
  return e.isComposing || e.keyCode === 229
}

/** Keydown handler for "Enter submits" in a text field; an input method's Enter is not one. */
export function onEnter(action: () => unknown): (e: Event | KeyboardEvent) => void {
  return (e: Event | KeyboardEvent) => {
    if (!('key' in e) || e.key !== 'Enter' || isImeEnter(e)) return
    void action()
  }
}
