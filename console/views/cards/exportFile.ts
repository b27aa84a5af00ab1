// The last step of every card export: the shell's save dialog, then the toast with the way to
// the file. A cancelled dialog writes nothing and says nothing.
import { h } from 'vue'
import { ElMessage } from 'element-plus'
import { openFolder, saveTextFile, type ShellTextFile } from '../../shell'

/**
 * Saves `content` (a text, or a file built in the shell, which this uses up); true when a file was
 * written. Failures show the shell's own message.
 */
export async function saveExport(suggestedName: string, content: string | ShellTextFile, count: number): Promise<boolean> {
  let path: string | null
  try {
    path = await saveTextFile(suggestedName, content)
  } catch (err) {
    ElMessage.error(typeof err === 'string' ? err : '导出失败')
    return false
  }
  if (path === null) return false
  const saved = path
  const toast = ElMessage.success({
    duration: 8000,
    showClose: true,
    message: h('span', { class: 'export-toast' }, [
      `已导出 ${count} 张卡密`,
      h(
        'button',
        {
          type: 'button',
          class: 'export-toast__open',
          // The toast lives outside the view's scoped styles.
          style:
            'margin-left:12px;padding:0;border:0;background:none;font:inherit;color:var(--el-color-primary);text-decoration:underline;cursor:pointer',
          onClick: () => {
            toast.close()
            openFolder(saved).catch((e: unknown) => ElMessage.error(typeof e === 'string' ? e : '打开文件夹失败'))
          },
        },
        '打开所在文件夹',
      ),
    ]),
  })
  return true
}
