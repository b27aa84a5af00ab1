import { beforeEach, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'

const api = vi.hoisted(() => ({ getUsers: vi.fn(), updateUser: vi.fn(), resetUserPassword: vi.fn() }))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Users from './Users.vue'
import { box, dialogButton, toast } from '../testing/toolkit'

const tenants = () => [
  { id: 7, username: 'tenant_a', is_active: true, created_at: '2026-01-01 10:00:00', last_login: '' },
  { id: 8, username: 'tenant_off', is_active: false, created_at: '2026-01-02', last_login: null },
]

beforeEach(() => {
  for (const f of [...Object.values(api), ...Object.values(toast), box.confirm]) f.mockReset()
  api.getUsers.mockImplementation(async () => ({ data: tenants() }))
  api.updateUser.mockResolvedValue({ data: {} })
  api.resetUserPassword.mockResolvedValue({ data: {} })
  document.body.innerHTML = ''
})

const mountView = async () => {
  const w = mount(Users, { attachTo: document.body })
  await flushPromises()
  return w
}
const rowButton = (w: VueWrapper, row: number, label: string) =>
  w.findAll('.el-table__body-wrapper tbody tr')[row].findAll('button').find((b) => b.text() === label)!
const dialogInputs = () => [...document.querySelectorAll<HTMLInputElement>('.el-dialog input')]

test('switching off asks first and cancelling sends nothing; confirmed, the row changes in place', async () => {
  const w = await mountView()
  box.confirm.mockImplementationOnce(() => Promise.reject('cancel'))
  await rowButton(w, 0, '停用').trigger('click')
  await flushPromises()
  expect(box.confirm).toHaveBeenCalledWith('确定停用租户「tenant_a」？停用后他将无法登录。', '确认操作', expect.objectContaining({ type: 'warning' }))
  expect(api.updateUser).not.toHaveBeenCalled()

  box.confirm.mockResolvedValueOnce('confirm')
  await rowButton(w, 0, '停用').trigger('click')
  await flushPromises()
  expect(api.updateUser).toHaveBeenCalledWith(7, { is_active: false })
  expect(toast.success).toHaveBeenCalledWith('已停用')
  expect(w.findAll('tbody tr')[0].text()).toContain('已停用')
  expect(api.getUsers).toHaveBeenCalledTimes(1)
})

test('switching on asks nothing; a refusal keeps the old state and shows the server text', async () => {
  const w = await mountView()
  api.updateUser.mockRejectedValueOnce({ response: { status: 400, data: { detail: '租户不存在' } } })
  await rowButton(w, 1, '启用').trigger('click')
  await flushPromises()
  expect(box.confirm).not.toHaveBeenCalled()
  expect(api.updateUser).toHaveBeenCalledWith(8, { is_active: true })
  expect(toast.error).toHaveBeenCalledWith('租户不存在')
  expect(w.findAll('tbody tr')[1].text()).toContain('已停用')
})

test('an edit sends only what the dialog changed and reloads the list; an unchanged one sends nothing', async () => {
  const w = await mountView()
  await rowButton(w, 0, '编辑').trigger('click')
  await flushPromises()
  const [name, email] = dialogInputs()
  expect(name.value).toBe('tenant_a')
  expect(email.value).toBe('')
  name.value = '   '
  name.dispatchEvent(new Event('input'))
  dialogButton('保存').click()
  await flushPromises()
  expect(api.updateUser).not.toHaveBeenCalled()
  expect(toast.info).toHaveBeenCalledWith('没有需要保存的修改')

  // The active state as loaded is not sent back: a tenant switched off meanwhile stays off.
  email.value = 'ops@acme.cn'
  email.dispatchEvent(new Event('input'))
  dialogButton('保存').click()
  await flushPromises()
  expect(api.updateUser).toHaveBeenCalledWith(7, { email: 'ops@acme.cn' })
  expect(toast.success).toHaveBeenCalledWith('已保存')
  expect(api.getUsers).toHaveBeenCalledTimes(2)
})

test('a password of six spaces is sent unchanged, a shorter one is refused, and the list is not reloaded', async () => {
  const w = await mountView()
  await rowButton(w, 0, '重置密码').trigger('click')
  await flushPromises()
  const pwd = dialogInputs().find((i) => i.type === 'password')!
  pwd.value = '     '
  pwd.dispatchEvent(new Event('input'))
  dialogButton('确认重置').click()
  await flushPromises()
  expect(toast.warning).toHaveBeenCalledWith('密码至少 6 位')
  expect(api.resetUserPassword).not.toHaveBeenCalled()

  pwd.value = '      '
  pwd.dispatchEvent(new Event('input'))
  dialogButton('确认重置').click()
  await flushPromises()
  expect(api.resetUserPassword).toHaveBeenCalledWith(7, { password: '      ' })
  expect(toast.success).toHaveBeenCalledWith('已重置密码')
  expect(api.getUsers).toHaveBeenCalledTimes(1)
})
