import { ElMessageBox } from 'element-plus'
import { confirmationEpoch, setConfirmationCloser } from './confirmations'

export interface ConfirmOptions {
  /** Box style; "warning" for destructive or risky actions. */
  type?: 'warning' | 'info' | 'success' | 'error'
  /** An action that cannot be undone (a deletion): "取消" takes the focus, as in a warning box. */
  destructive?: boolean
}

const SAFE_CHOICE = 'confirm-safe-choice'

/**
 * Moves the focus to "取消" of the box just opened, so that Enter does not run what cannot be
 * undone. The box's own focus trap puts the focus on "确定" once it has opened; this waits for
 * that (a few frames at most) and then takes it.
 */
function focusSafeChoice(): void {
  let frames = 0
  const step = () => {
    const boxes = document.querySelectorAll<HTMLElement>('.el-message-box')
    const newest = boxes[boxes.length - 1]
    const cancel = newest?.querySelector<HTMLElement>(`.${SAFE_CHOICE}`)
    if (cancel && newest.contains(document.activeElement)) {
      cancel.focus()
      return
    }
    if (++frames < 60) requestAnimationFrame(step)
  }
  requestAnimationFrame(step)
}

setConfirmationCloser(() => ElMessageBox.close())

/**
 * Asks in a box with "确定"/"取消"; runs `action` only on "确定". Cancelling or closing sends nothing.
 * Resolves true when the action ran; errors thrown by the action propagate to the caller.
 */
export async function confirmThen(
  title: string,
  message: string,
  action: () => unknown | Promise<unknown>,
  options: ConfirmOptions = {},
): Promise<boolean> {
  const asked = confirmationEpoch()
  const safe = options.type === 'warning' || options.destructive === true
  try {
    const answer = ElMessageBox.confirm(message, title, {
      confirmButtonText: '确定',
      cancelButtonText: '取消',
      type: options.type,
      ...(safe ? { cancelButtonClass: SAFE_CHOICE } : {}),
    })
    if (safe) focusSafeChoice()
    await answer
  } catch {
    return false
  }
  if (asked !== confirmationEpoch()) return false
  await action()
  return true
}

/** Composable form of `confirmThen`, for symmetry with the other helpers. */
export function useConfirm(): { confirmThen: typeof confirmThen } {
  return { confirmThen }
}
