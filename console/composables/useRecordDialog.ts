import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { confirmThen, type ConfirmOptions } from './useConfirm'
import { errorText } from '../utils/errorText'

type Id = number | string

/** The toasts after a request: each view words its own success and fallback failure. */
export interface OutcomeTexts {
  done?: string
  failed?: string
}

/**
 * The one dialog of a small record list (cloud variables, announcements, blacklists, sub-accounts):
 * it creates a record or edits the one it was opened for, refusing a form `problem` names before
 * anything is sent. `send` gets the id being edited, or null to create; `done` runs after a success
 * (the reload, clearing what should not be offered again).
 */
export function useRecordDialog(options: {
  problem?: () => string | null
  send: (editId: Id | null) => Promise<unknown>
  done: () => unknown
  texts?: OutcomeTexts
}) {
  const visible = ref(false)
  const editing = ref(false)
  const editId = ref<Id | null>(null)
  const saving = ref(false)

  function open(id: Id | null): void {
    editing.value = id !== null
    editId.value = id
    visible.value = true
  }

  async function submit(): Promise<void> {
    if (saving.value) return
    const problem = options.problem?.() ?? null
    if (problem) {
      ElMessage.warning(problem)
      return
    }
    saving.value = true
    try {
      await options.send(editing.value && editId.value !== null ? editId.value : null)
      ElMessage.success(options.texts?.done ?? '操作成功')
      visible.value = false
      options.done()
    } catch (err) {
      ElMessage.error(errorText(err, options.texts?.failed ?? '操作失败'))
    } finally {
      saving.value = false
    }
  }

  return { visible, editing, editId, saving, open, submit }
}

/**
 * Asks `question` in a box titled `title` ("确认" unless given); on "确定" deletes, toasts the
 * success ("已删除" unless given) and reloads, or toasts the failure ("删除失败" unless given).
 */
export function confirmRemove(
  question: string,
  remove: () => Promise<unknown>,
  reload: () => unknown,
  how: OutcomeTexts & ConfirmOptions & { title?: string } = {},
): Promise<boolean> {
  return confirmThen(
    how.title ?? '确认',
    question,
    async () => {
      try {
        await remove()
        ElMessage.success(how.done ?? '已删除')
        reload()
      } catch (err) {
        ElMessage.error(errorText(err, how.failed ?? '删除失败'))
      }
    },
    // A deletion cannot be undone: "取消" has the focus, so Enter keeps the record.
    how.type ? { type: how.type, destructive: true } : { destructive: true },
  )
}
