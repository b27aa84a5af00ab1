// Closing every confirmation box lives apart from the box itself: the entry must be able to close
// them when a session ends or a forced update arrives, but it should not carry the message box.
// No box can be open before a view has loaded useConfirm, which says how to close them.

// Bumped whenever the boxes are closed from outside: a box asked before that can no longer run
// its action, even if its answer is already on its way.
let epoch = 0
let closeBoxes: () => void = () => undefined

export function confirmationEpoch(): number {
  return epoch
}

export function setConfirmationCloser(close: () => void): void {
  closeBoxes = close
}

/** Closes every open confirmation box; none of their actions runs afterwards. */
export function closeConfirmations(): void {
  epoch++
  closeBoxes()
}
