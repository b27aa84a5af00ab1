// The row actions of the cards table: each asks, sends one request and changes the row in place
// (or reloads, for deletion); failures leave the row as it was.
import { ElMessage } from 'element-plus'
import { batchBanFirstIp, deleteCards, resetCardHwid, setCardsStatus, updateCard } from '../../api/admin'
import type { CardRecord } from '../../api/types'
import { confirmThen } from '../../composables/useConfirm'
import { errorText } from '../../utils/errorText'
import { rowFirstIpOutcome } from '../../utils/cards'

export function toggleBan(row: CardRecord): Promise<boolean> {
  const status = row.status === 'banned' ? 'unused' : 'banned'
  const verb = status === 'unused' ? '解封' : '封禁'
  return confirmThen('确认', `确定${verb}「${row.key}」？`, async () => {
    try {
      await setCardsStatus({ card_ids: [row.id], status })
      row.status = status
      ElMessage.success(`已${verb}`)
    } catch (err) {
      ElMessage.error(errorText(err, '操作失败'))
    }
  })
}

export function resetHwid(row: CardRecord): Promise<boolean> {
  return confirmThen('确认', `确定重置「${row.key}」的机器码？`, async () => {
    try {
      await resetCardHwid(row.id)
      row.hwid = null
      ElMessage.success('已重置机器码')
    } catch (err) {
      ElMessage.error(errorText(err, '操作失败'))
    }
  })
}

export function resetUnbindCount(row: CardRecord): Promise<boolean> {
  return confirmThen('重置解绑次数', `确定将「${row.key}」的「已解绑次数」清零？`, async () => {
    try {
      await updateCard(row.id, { unbind_count: 0 })
      row.unbind_count = 0
      ElMessage.success('已重置解绑次数')
    } catch (err) {
      ElMessage.error(errorText(err, '操作失败'))
    }
  })
}

export function banFirstIp(row: CardRecord): Promise<boolean> {
  const ip = row.first_ip ?? ''
  return confirmThen(
    '封禁首次IP',
    `将首次激活IP 「${ip}」加入租户黑名单？`,
    async () => {
      try {
        const { data } = await batchBanFirstIp({ card_ids: [row.id], status: 'unused' })
        const outcome = rowFirstIpOutcome(data, ip)
        if (outcome?.kind === 'success') ElMessage.success(outcome.text)
        else if (outcome?.kind === 'info') ElMessage.info(outcome.text)
      } catch (err) {
        ElMessage.error(errorText(err, '封禁失败'))
      }
    },
    { type: 'warning' },
  )
}

export function removeCard(row: CardRecord, reload: () => Promise<void>): Promise<boolean> {
  return confirmThen(
    '警告',
    `确定删除「${row.key}」？此操作不可恢复！`,
    async () => {
      try {
        await deleteCards([row.id])
        ElMessage.success('已删除')
      } catch (err) {
        ElMessage.error(errorText(err, '删除失败'))
        return
      }
      await reload()
    },
    { type: 'warning' },
  )
}
