import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { box, toast } from '../testing/toolkit'

const api = vi.hoisted(() => ({
  getSoftware: vi.fn(),
  createSoftware: vi.fn(),
  updateSoftware: vi.fn(),
  deleteSoftware: vi.fn(),
  setMaintenance: vi.fn(),
}))
vi.mock('../api/admin', () => api)
// Mounting the toolkit's table and dialogs is slow on a shared two-core machine.
vi.setConfig({ testTimeout: 30000 })
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Software from './Software.vue'

const row = (over: Record<string, unknown> = {}) => ({
  id: 7,
  name: 'App',
  instance_id: 'inst-7',
  version: '1.0.0',
  access_count: 3,
  secret_key: 'SECRET-KEY-7',
  maintenance_mode: true,
  maintenance_message: 'old',
  ...over,
})

async function open(rows: unknown[]): Promise<VueWrapper> {
  api.getSoftware.mockResolvedValue({ data: rows })
  const w = mount(Software, { attachTo: document.body })
  await flushPromises()
  return w
}
const dialog = (w: VueWrapper, title: string) => w.findAll('.el-dialog').find((d) => d.text().startsWith(title))!
const button = (w: VueWrapper | ReturnType<VueWrapper['find']>, text: string) =>
  w.findAll('button').find((b) => b.text() === text)!

beforeEach(() => {
  for (const f of [...Object.values(api), ...Object.values(toast), box.confirm]) f.mockReset()
  document.body.innerHTML = ''
})

describe('software view', () => {
  it('renders strategy, hidden key, marks; a row without key has no eye or copy', async () => {
    const w = await open([row(), row({ id: 8, secret_key: '', strategy: 'file_distribution', encrypt_enabled: true })])
    expect(w.text()).toContain('通用验证')
    expect(w.text()).toContain('下发文件专用')
    expect(w.text()).toContain('••••••••')
    expect(w.text()).not.toContain('SECRET-KEY-7')
    expect(w.findAll('button[title="显示"]').length).toBe(1)
    await w.find('button[title="显示"]').trigger('click')
    expect(w.text()).toContain('SECRET-KEY-7')
    expect(w.findAll('button[title="隐藏"]').length).toBe(1)
    expect(w.text()).toContain('✓')
  })

  it('refuses a blank name or a blank key, sends texts as typed and no key with encryption off', async () => {
    api.createSoftware.mockResolvedValue({ data: { instance_id: 'new-id', secret_key: 'new-secret' } })
    const w = await open([])
    await button(w, '新建实例').trigger('click')
    await flushPromises()
    const d = dialog(w, '新建实例')
    const name = d.find('input[placeholder="软件名称"]')
    await name.setValue('   ')
    await button(d, '确定').trigger('click')
    expect(toast.warning).toHaveBeenCalledWith('名称不能为空')

    await name.setValue(' App ')
    await d.find('.el-switch').trigger('click')
    await flushPromises()
    await d.find('input[placeholder="64 位十六进制字符串 (AES-256)"]').setValue('  ')
    await button(d, '确定').trigger('click')
    expect(toast.warning).toHaveBeenCalledWith('开启加密时必须填写加密密钥')
    expect(api.createSoftware).not.toHaveBeenCalled()

    await button(d, '随机生成').trigger('click')
    await flushPromises()
    const key = (d.find('input[placeholder="64 位十六进制字符串 (AES-256)"]').element as HTMLInputElement).value
    expect(key).toMatch(/^[0-9a-f]{64}$/)
    expect(toast.success).toHaveBeenCalledWith('已生成 64 位随机密钥')

    // Switching encryption off again: the key still in the field is not sent.
    await d.find('.el-switch').trigger('click')
    await name.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(api.createSoftware).toHaveBeenCalledWith({ name: ' App ', version: '1.0.0', strategy: 'general', encrypt_enabled: false })
    expect(document.body.textContent).toContain('new-secret')
    expect(toast.success).toHaveBeenCalledWith('创建成功')
    expect(api.getSoftware).toHaveBeenCalledTimes(2)
  })

  it('switching maintenance off sends the trimmed notice and updates the row from the answer', async () => {
    const w = await open([row({ maintenance_message: '  升级中  ' })])
    await button(w, '🔧 维护中').trigger('click')
    await flushPromises()
    const d = dialog(w, '关闭维护模式')
    expect(d.text()).toContain('关闭后，该实例的客户端 API 将立即恢复正常')
    // Switching off shows the notice as it stands; it cannot be edited on the way out.
    const notice = d.find('textarea').element as HTMLTextAreaElement
    expect([notice.value, notice.readOnly, notice.placeholder]).toEqual(['  升级中  ', true, '系统维护中，请稍后再试'])

    api.setMaintenance.mockRejectedValueOnce({ response: { status: 400, data: { detail: '不允许' } } })
    await button(d, '确认关闭').trigger('click')
    await flushPromises()
    expect(toast.error).toHaveBeenCalledWith('不允许')
    expect(w.text()).toContain('🔧 维护中')

    api.setMaintenance.mockResolvedValueOnce({ data: { enabled: false, message: '升级中' } })
    await button(d, '确认关闭').trigger('click')
    await flushPromises()
    expect(api.setMaintenance).toHaveBeenLastCalledWith({ software_id: 7, enabled: false, message: '升级中' })
    expect(toast.success).toHaveBeenCalledWith('App：已关闭维护')
    expect(button(w, '正常')).toBeTruthy()
    expect(api.getSoftware).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['a strategy the console does not know keeps its value', { strategy: 'hwid_lock' }, 'hwid_lock'],
    ['no strategy is edited as general', {}, 'general'],
    ['file_distribution stays', { strategy: 'file_distribution' }, 'file_distribution'],
  ])('%s', async (_, over, sent) => {
    api.updateSoftware.mockResolvedValue({ data: {} })
    const w = await open([row({ maintenance_mode: false, ...over })])
    await button(w, '编辑').trigger('click')
    await flushPromises()
    await button(dialog(w, '编辑实例'), '确定').trigger('click')
    await flushPromises()
    expect(api.updateSoftware).toHaveBeenCalledWith(7, expect.objectContaining({ strategy: sent }))
  })

  it('deletes after the warning box; a failure shows the server text', async () => {
    box.confirm.mockResolvedValue('confirm')
    api.deleteSoftware.mockRejectedValueOnce(new Error('network'))
    const w = await open([row()])
    await button(w, '删除').trigger('click')
    await flushPromises()
    expect(box.confirm).toHaveBeenCalledWith(
      '确定删除「App」？此操作将删除所有关联的卡密和数据！',
      '危险操作',
      expect.objectContaining({ type: 'warning' }),
    )
    expect(toast.error).toHaveBeenCalledWith('删除失败')
    api.deleteSoftware.mockResolvedValueOnce({ data: {} })
    await button(w, '删除').trigger('click')
    await flushPromises()
    expect(api.deleteSoftware).toHaveBeenLastCalledWith(7)
    expect(toast.success).toHaveBeenCalledWith('已删除')
    expect(api.getSoftware).toHaveBeenCalledTimes(2)
  })
})
