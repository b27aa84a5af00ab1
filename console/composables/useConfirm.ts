import { ElMessageBox } from 'element-plus'
import { confirmationEpoch, setConfirmationCloser } from './confirmations'

export interface ConfirmOptions {
  /** Box style; "warning" for destructive or risky actions. */
  type?: 'warning' | 'info' | 'success' | 'error'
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
  try {
    await ElMessageBox.confirm(message, title, {
      confirmButtonText: '确定',
      cancelButtonText: '取消',
      type: options.type,
    })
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
