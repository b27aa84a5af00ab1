// The batch bar's actions applied to every card of a filter: what each one sends for a chunk of
// ids, which collected cards it would leave as they are, and the one line that sums its answers.
import { batchBanFirstIp, batchRemarks, batchResetHwid, batchUnbindLimit, deleteCards, setCardsStatus } from '../../api/admin'
import type { CardRecord } from '../../api/types'
import { batchUnbindBody, firstIpBanText } from '../../utils/cards'
import { groupDigits, sumField } from '../../utils/chunkedRun'

export type FilterActionKind = 'ban' | 'unban' | 'resetHwid' | 'remarks' | 'unbindLimit' | 'banFirstIp' | 'remove'

export interface FilterAction {
  kind: FilterActionKind
  /** the action's name, as on its button */
  name: string
  /** "将封禁 {n} 张卡密" and the like, with n already written out */
  intent: (n: string) => string
  /** the cards this action would not change, and how to say so; absent when it changes every card */
  unchanged?: { test: (card: CardRecord) => boolean; text: (k: string) => string }
  /** a destructive action: the operator types the count before it can be confirmed */
  typeCount?: boolean
  /** "正在封禁" and the like, for the progress line */
  running: string
  send: (ids: number[]) => Promise<unknown>
  /** the summed answers as one line: "已封禁 1 498 张" */
  outcome: (answers: unknown[]) => string
}

const isBlank = (v: unknown) => v === null || v === undefined || (typeof v === 'string' && v.trim() === '')
const data = async (p: Promise<{ data: unknown }>) => (await p).data

/** The action `kind`; `remarks` takes the remark text, `unbindLimit` the limit (null for none). */
export function filterAction(kind: FilterActionKind, arg?: { remarks?: string; limit?: number | null }): FilterAction {
  const sum = (answers: unknown[], field: string) => groupDigits(sumField(answers, field))
  switch (kind) {
    case 'ban':
    case 'unban': {
      const ban = kind === 'ban'
      const verb = ban ? '封禁' : '解封'
      return {
        kind,
        name: verb,
        intent: (n) => `将${verb} ${n} 张卡密`,
        // The server bans what is not banned yet and unbans banned cards only.
        unchanged: ban
          ? { test: (c) => c.status === 'banned', text: (k) => `其中 ${k} 张已是封禁状态，不会改变` }
          : { test: (c) => c.status !== 'banned', text: (k) => `其中 ${k} 张未被封禁，不会改变` },
        running: `正在${verb}`,
        send: (ids) => data(setCardsStatus({ card_ids: ids, status: ban ? 'banned' : 'unused' })),
        outcome: (answers) => `已${verb} ${sum(answers, 'updated')} 张`,
      }
    }
    case 'resetHwid':
      return {
        kind,
        name: '重置机器码',
        intent: (n) => `将重置 ${n} 张卡密的机器码`,
        unchanged: { test: (c) => isBlank(c.hwid), text: (k) => `其中 ${k} 张未绑定机器码，不会改变` },
        running: '正在重置机器码',
        send: (ids) => data(batchResetHwid({ card_ids: ids, status: 'unused' })),
        outcome: (answers) => `已重置 ${sum(answers, 'updated')} 张`,
      }
    case 'remarks': {
      const remarks = arg?.remarks ?? ''
      return {
        kind,
        name: '设置备注',
        intent: (n) => (remarks === '' ? `将清除 ${n} 张卡密的备注` : `将为 ${n} 张卡密设置备注「${remarks}」`),
        unchanged: {
          test: (c) => (c.remarks ?? '') === remarks,
          text: (k) => (remarks === '' ? `其中 ${k} 张没有备注` : `其中 ${k} 张的备注已是此内容`),
        },
        running: '正在设置备注',
        send: (ids) => data(batchRemarks({ card_ids: ids, remarks })),
        outcome: (answers) => `已设置 ${sum(answers, 'updated')} 张的备注`,
      }
    }
    case 'unbindLimit': {
      const limit = arg?.limit ?? null
      return {
        kind,
        name: '设置解绑上限',
        intent: (n) => `将把 ${n} 张卡密的解绑上限设为${limit === null ? '不限' : ` ${limit}`}`,
        unchanged: {
          test: (c) => (c.unbind_limit ?? null) === limit,
          text: (k) => `其中 ${k} 张的解绑上限已是此值`,
        },
        running: '正在设置解绑上限',
        send: (ids) => data(batchUnbindLimit(batchUnbindBody(ids, limit === null, limit ?? 0))),
        outcome: (answers) => `已设置 ${sum(answers, 'updated')} 张的解绑上限`,
      }
    }
    case 'banFirstIp':
      return {
        kind,
        name: '封禁首次IP',
        intent: (n) => `将把 ${n} 张卡密的首次激活IP加入租户黑名单，该操作不影响卡密本身状态`,
        unchanged: { test: (c) => isBlank(c.first_ip), text: (k) => `其中 ${k} 张没有首次激活IP，将被跳过` },
        running: '正在封禁首次IP',
        send: (ids) => data(batchBanFirstIp({ card_ids: ids, status: 'unused' })),
        outcome: (answers) =>
          firstIpBanText({
            banned: sumField(answers, 'banned'),
            already_exists: sumField(answers, 'already_exists'),
            skipped_no_ip: sumField(answers, 'skipped_no_ip'),
          }),
      }
    case 'remove':
      return {
        kind,
        name: '删除',
        intent: (n) => `将删除 ${n} 张卡密，此操作不可恢复！`,
        typeCount: true,
        running: '正在删除',
        send: (ids) => data(deleteCards(ids)),
        outcome: (answers) => `已删除 ${sum(answers, 'deleted')} 张`,
      }
  }
}
