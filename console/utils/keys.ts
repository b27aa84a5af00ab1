/**
 * Keydown handler for "Enter submits" in a text field. The Enter that picks a candidate of an
 * input method (Chinese typing) is not a submit: the field's text is not complete yet.
 */
export function onEnter(action: () => unknown): (e: Event | KeyboardEvent) => void {
  return (e: Event | KeyboardEvent) => {
    if (!('key' in e) || e.key !== 'Enter' || e.isComposing || e.keyCode === 229) return
    void action()
  }
}
