import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { confirmThen } from './useConfirm'
import { errorText } from '../utils/errorText'

type Id = number | string

/**
 * The one dialog of a small record list (cloud variables, announcements): it creates a record or
 * edits the one it was opened for, refusing a form `problem` names before anything is sent.
 * `send` gets the id being edited, or null to create; `done` runs after a success (the reload).
 */
export function useRecordDialog(options: {
  problem: () => string | null
  send: (editId: Id | null) => Promise<unknown>
  done: () => unknown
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
    const problem = options.problem()
    if (problem) {
      ElMessage.warning(problem)
      return
    }
    saving.value = true
    try {
      await options.send(editing.value && editId.value !== null ? editId.value : null)
      ElMessage.success('操作成功')
      visible.value = false
      options.done()
    } catch (err) {
      ElMessage.error(errorText(err, '操作失败'))
    } finally {
      saving.value = false
    }
  }

  return { visible, editing, editId, saving, open, submit }
}

/** Asks `question`; on "确定" deletes, toasts "已删除" and reloads, or toasts the failure. */
export function confirmRemove(question: string, remove: () => Promise<unknown>, reload: () => unknown): Promise<boolean> {
  return confirmThen('确认', question, async () => {
    try {
      await remove()
      ElMessage.success('已删除')
      reload()
    } catch (err) {
      ElMessage.error(errorText(err, '删除失败'))
    }
  })
}
