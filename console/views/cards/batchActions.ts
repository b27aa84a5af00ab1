// The batch bar's actions on the selected cards: ask, send, toast the server's count, reload
// (except for the first-IP ban, which keeps the table and the selection).
import { ElMessage } from 'element-plus'
import { batchBanFirstIp, batchResetHwid, deleteCards, setCardsStatus } from '../../api/admin'
import { confirmThen } from '../../composables/useConfirm'
import { errorText } from '../../utils/errorText'
import { firstIpBanText } from '../../utils/cards'

const count = (v: unknown) => (typeof v === 'number' ? v : Number(v) || 0)

export function batchStatus(ids: number[], status: 'banned' | 'unused', reload: () => Promise<void>): Promise<boolean> {
  const verb = status === 'banned' ? '封禁' : '解封'
  return confirmThen('确认', `确定${verb}选中的 ${ids.length} 张卡密？`, async () => {
    try {
      const { data } = await setCardsStatus({ card_ids: [...ids], status })
      ElMessage.success(`已${verb} ${count(data?.updated)} 张`)
    } catch (err) {
      ElMessage.error(errorText(err, '操作失败'))
      return
    }
    await reload()
  })
}

export function batchResetMachine(ids: number[], reload: () => Promise<void>): Promise<boolean> {
  return confirmThen('确认', `确定重置选中的 ${ids.length} 张卡密的机器码？`, async () => {
    try {
      const { data } = await batchResetHwid({ card_ids: [...ids], status: 'unused' })
      ElMessage.success(`已重置 ${count(data?.updated)} 张`)
    } catch (err) {
      ElMessage.error(errorText(err, '操作失败'))
      return
    }
    await reload()
  })
}

export function batchDelete(ids: number[], reload: () => Promise<void>): Promise<boolean> {
  return confirmThen(
    '警告',
    `确定删除选中的 ${ids.length} 张卡密？此操作不可恢复！`,
    async () => {
      try {
        const { data } = await deleteCards([...ids])
        ElMessage.success(`已删除 ${count(data?.deleted)} 张`)
      } catch (err) {
        ElMessage.error(errorText(err, '删除失败'))
        return
      }
      await reload()
    },
    { type: 'warning' },
  )
}

export function batchFirstIp(ids: number[]): Promise<boolean> {
  return confirmThen(
    '封禁首次IP',
    `将选中的 ${ids.length} 张卡密的首次激活IP加入租户黑名单，该操作不影响卡密本身状态。确认继续？`,
    async () => {
      try {
        const { data } = await batchBanFirstIp({ card_ids: [...ids], status: 'unused' })
        ElMessage.success(firstIpBanText(data))
      } catch (err) {
        ElMessage.error(errorText(err, '封禁失败'))
      }
    },
    { type: 'warning' },
  )
}
