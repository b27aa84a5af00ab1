import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'

const api = vi.hoisted(() => ({
  getSubAccounts: vi.fn(),
  createSubAccount: vi.fn(),
  updateSubAccount: vi.fn(),
  deleteSubAccount: vi.fn(),
  sendEmailCode: vi.fn(),
}))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import { ElDialog } from 'element-plus'
import SubAccounts from './SubAccounts.vue'
import { box, click, dialog, dialogButton, dialogInput, toast, type } from '../testing/toolkit'

enableAutoUnmount(afterEach)
// Mounting the toolkit's tables and dialogs is slow on a busy machine.
vi.setConfig({ testTimeout: 30000 })

const accounts = () => [
  { id: 7, username: 'staff_a', is_active: true, permissions: '["card_edit","legacy_export"]', created_at: 't1' },
  { id: 8, username: 'staff_b', is_active: false, permissions: 'oops', created_at: 't2' },
  { id: 9, username: 'staff_c', is_active: true, permissions: '[]', created_at: 't3' },
]
const failure = (data: unknown) => Object.assign(new Error('x'), { response: { status: 429, data } })

beforeEach(() => {
  for (const f of [...Object.values(api), ...Object.values(toast), box.confirm]) f.mockReset()
  api.getSubAccounts.mockResolvedValue({ data: accounts() })
  document.body.innerHTML = ''
})
afterEach(() => vi.useRealTimers())

async function mountView() {
  const w = mount(SubAccounts, { attachTo: document.body })
  await flushPromises()
  return w
}
const rowButton = (w: VueWrapper, row: number, text: string) =>
  w.findAll('.el-table__body tr')[row].findAll('button').find((b) => b.text() === text)!
const codeButton = () => dialog().querySelector('.code-button') as HTMLButtonElement
const field = dialogInput
async function openCreate(w: VueWrapper) {
  await w.findAll('button').find((b) => b.text() === '创建子账号')!.trigger('click')
  await flushPromises()
}

test('permission column: raw keys, 无 for nothing, unreadable text unchanged', async () => {
  const w = await mountView()
  expect(w.findAll('.perm-text').map((s) => s.text())).toEqual(['card_edit, legacy_export', 'oops', '无'])
})

test('switching an account flips that row in place without reloading', async () => {
  api.updateSubAccount.mockResolvedValue({ data: {} })
  const w = await mountView()
  await rowButton(w, 0, '禁用').trigger('click')
  await flushPromises()
  expect(api.updateSubAccount).toHaveBeenCalledWith(7, { is_active: false })
  expect(w.findAll('.el-table__body tr')[0].find('.el-tag').text()).toBe('禁用')
  expect(rowButton(w, 0, '启用').exists()).toBe(true)
  expect(api.getSubAccounts).toHaveBeenCalledTimes(1)
})

describe('permission dialog', () => {
  test('keeps a key unknown to the catalogue and sends it back', async () => {
    api.updateSubAccount.mockResolvedValue({ data: {} })
    const w = await mountView()
    await rowButton(w, 0, '编辑权限').trigger('click')
    await flushPromises()
    const boxes = [...dialog().querySelectorAll<HTMLElement>('.el-checkbox')]
    expect(boxes.map((b) => b.classList.contains('is-checked'))).toEqual([false, true, false, false, false])
    await click(boxes[0].querySelector('input')!)
    await click(dialogButton('保存'))
    expect(api.updateSubAccount).toHaveBeenCalledWith(7, { permissions: ['card_edit', 'legacy_export', 'card_create'] })
    expect(toast.success).toHaveBeenCalledWith('权限已更新')
  })

  test('unreadable permissions open with nothing checked', async () => {
    const w = await mountView()
    await rowButton(w, 1, '编辑权限').trigger('click')
    await flushPromises()
    expect(dialog().querySelectorAll('.el-checkbox.is-checked')).toHaveLength(0)
  })
})

describe('creation', () => {
  // The opening animation runs for real here; the e-mail is clicked while the dialog still opens.
  test.each([
    ['nothing clicked: the user name has the focus once the dialog has opened', null, '3-50 个字符'],
    ['the e-mail clicked during the opening keeps the focus', '子账号邮箱（必填）', '子账号邮箱（必填）'],
  ])('%s', async (_, clicked, focused) => {
    const w = mount(SubAccounts, { attachTo: document.body, global: { stubs: { transition: false } } })
    await flushPromises()
    const clickInto = (e: FocusEvent) => {
      if (!clicked || e.target !== dialog()) return
      document.removeEventListener('focusin', clickInto)
      field(clicked).focus()
    }
    document.addEventListener('focusin', clickInto)
    await openCreate(w)
    const create = w.findAllComponents(ElDialog).find((d) => d.props('title') === '创建子账号')!
    await vi.waitUntil(() => create.emitted('opened'))
    document.removeEventListener('focusin', clickInto)
    await flushPromises()
    expect(document.activeElement).toBe(field(focused))
  })

  test('sends the trimmed texts, the password as typed, with the checked keys', async () => {
    api.createSubAccount.mockResolvedValue({ data: {} })
    const w = await mountView()
    await openCreate(w)
    await type(field('3-50 个字符'), ' staff_new ')
    await type(field('子账号邮箱（必填）'), ' new@example.com ')
    await type(field('邮箱收到的 6 位验证码'), ' 123456 ')
    await type(field('至少 6 位'), '  secret1  ')
    await click(dialog().querySelectorAll<HTMLElement>('.el-checkbox input')[4])
    await click(dialogButton('创建'))
    expect(api.createSubAccount).toHaveBeenCalledWith({
      username: 'staff_new', email: 'new@example.com', password: '  secret1  ', code: '123456', permissions: ['blacklist_manage'],
    })
    expect(toast.success).toHaveBeenCalledWith('创建成功')
    expect(api.getSubAccounts).toHaveBeenCalledTimes(2)
  })

  test('the code button refuses an address without @', async () => {
    const w = await mountView()
    await openCreate(w)
    await type(field('子账号邮箱（必填）'), 'nobody')
    await click(codeButton())
    expect(toast.warning).toHaveBeenCalledWith('请先填写有效邮箱')
    expect(api.sendEmailCode).not.toHaveBeenCalled()
  })

  test('a sent code counts the button down once a second and reopening clears it', async () => {
    vi.useFakeTimers()
    api.sendEmailCode.mockResolvedValue({ data: { cooldown_seconds: 30 } })
    const w = await mountView()
    await openCreate(w)
    await type(field('子账号邮箱（必填）'), ' a@b.c ')
    await click(codeButton())
    expect(api.sendEmailCode).toHaveBeenCalledWith({ email: 'a@b.c', purpose: 'subaccount' })
    expect(toast.success).toHaveBeenCalledWith('验证码已发送，请查收邮箱')
    const seen: string[] = []
    for (let i = 0; i < 30; i++) {
      seen.push(codeButton().textContent!.trim())
      expect(codeButton().disabled).toBe(true)
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(seen[0]).toBe('30s 后重试')
    expect(seen[29]).toBe('1s 后重试')
    expect(new Set(seen).size).toBe(30)
    expect(codeButton().textContent!.trim()).toBe('发送验证码')
    expect(codeButton().disabled).toBe(false)

    await click(codeButton())
    expect(codeButton().textContent!.trim()).toBe('30s 后重试')
    await click(dialogButton('取消'))
    await openCreate(w)
    expect(codeButton().textContent!.trim()).toBe('发送验证码')
    expect(field('子账号邮箱（必填）').value).toBe('')
  })

  test.each([
    [{ detail: { message: '请求过于频繁', retry_after: '45' } }, '请求过于频繁', '45s 后重试'],
    [{ detail: { message: '邮箱已被占用' } }, '邮箱已被占用', '发送验证码'],
    [{ detail: '邮件服务异常' }, '邮件服务异常', '发送验证码'],
  ])('a refused code request (case %#) shows its message and sets the button', async (data, message, label) => {
    api.sendEmailCode.mockRejectedValue(failure(data))
    const w = await mountView()
    await openCreate(w)
    await type(field('子账号邮箱（必填）'), 'a@b.c')
    await click(codeButton())
    expect(toast.error).toHaveBeenCalledWith(message)
    expect(codeButton().textContent!.trim()).toBe(label)
  })
})
