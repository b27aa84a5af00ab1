import { ElMessageBox } from 'element-plus'

export interface ConfirmOptions {
  /** Box style; "warning" for destructive or risky actions. */
  type?: 'warning' | 'info' | 'success' | 'error'
}

// Bumped whenever the boxes are closed from outside (the session ended): a box asked before
// that can no longer run its action, even if its answer is already on its way.
let epoch = 0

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
  const asked = epoch
  try {
    await ElMessageBox.confirm(message, title, {
      confirmButtonText: '确定',
      cancelButtonText: '取消',
      type: options.type,
    })
  } catch {
    return false
  }
  if (asked !== epoch) return false
  await action()
  return true
}

/** Closes every open confirmation box; none of their actions runs afterwards. */
export function closeConfirmations(): void {
  epoch++
  ElMessageBox.close()
}

/** Composable form of `confirmThen`, for symmetry with the other helpers. */
export function useConfirm(): { confirmThen: typeof confirmThen } {
  return { confirmThen }
}
