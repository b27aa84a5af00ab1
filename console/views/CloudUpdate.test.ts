import { beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'

const api = vi.hoisted(() => ({
  getCloudUpdateStatus: vi.fn(),
  uploadCloudUpdate: vi.fn(),
  pushCloudUpdate: vi.fn(),
  cancelCloudUpdate: vi.fn(),
}))
vi.mock('../api/admin', () => api)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import CloudUpdate from './CloudUpdate.vue'
import { box, toast } from '../testing/toolkit'

const pushed = { latest_version: '5.3.0', min_version: '5.0.0', update_url: 'https://h/a.exe', update_content: 'notes', force_update: true, active: true }

beforeEach(() => {
  for (const f of [...Object.values(api), ...Object.values(toast), box.confirm]) f.mockReset()
  api.getCloudUpdateStatus.mockResolvedValue({ data: {} })
})

const mountView = async () => {
  const w = mount(CloudUpdate)
  await flushPromises()
  return w
}
const inputs = (w: VueWrapper) => w.findAll<HTMLInputElement>('.el-form input.el-input__inner')
const button = (w: VueWrapper, label: string) => w.findAll('button').find((b) => b.text() === label)!
async function choose(w: VueWrapper, size: number, name = 'VantorySetup.exe') {
  const file = new File(['x'], name)
  Object.defineProperty(file, 'size', { value: size })
  const input = w.find('input[type=file]')
  Object.defineProperty(input.element, 'files', { value: [file], configurable: true })
  await input.trigger('change')
  await flushPromises()
}

describe('status card and form filling', () => {
  test('nothing pushed: blue card and an empty form', async () => {
    const w = await mountView()
    expect(w.text()).toContain('当前尚未推送任何桌面客户端更新')
    expect(inputs(w).map((i) => i.element.value)).toEqual(['', '', ''])
  })

  test('a withdrawn push fills the form and shows the address state with empty file details', async () => {
    api.getCloudUpdateStatus.mockResolvedValue({ data: { cfg: { ...pushed, active: false } } })
    const w = await mountView()
    expect(w.text()).toContain('上次推送已撤销（v5.3.0）')
    expect(w.text()).not.toContain('撤销推送')
    expect(w.text()).toContain('强制更新')
    expect(w.text()).toContain('最低兼容版本：v5.0.0')
    expect(inputs(w).map((i) => i.element.value)).toEqual(['5.3.0', '5.0.0', 'https://h/a.exe'])
    expect(w.find('.upload-area.has-address').exists()).toBe(true)
    expect(w.text()).toContain('重新选择')
  })
})

describe('upload', () => {
  test('the hint names every type the chooser accepts', async () => {
    const w = await mountView()
    const accepted = w.get('input[type=file]').attributes('accept')!.split(',')
    const hinted = w.get('.upload-area__hint').text().split('·')[0].replace('支持', '').split('/').map((t) => t.trim())
    expect(hinted).toEqual(accepted)
  })

  test('exactly 200 MiB is uploaded in the field upload_file; one byte more is refused before any request', async () => {
    api.uploadCloudUpdate.mockResolvedValue({
      data: { filename: 'VantorySetup.exe', size: 5347737, sha256: '0123456789abcdef' + 'f'.repeat(48), url: 'https://h/f.exe', detected_version: '5.4.0', version_source: 'pe' },
    })
    const w = await mountView()
    await choose(w, 209715201)
    expect(toast.error).toHaveBeenCalledWith('文件超过 200MB 限制')
    expect(api.uploadCloudUpdate).not.toHaveBeenCalled()

    await choose(w, 209715200)
    const form = api.uploadCloudUpdate.mock.calls[0][0] as FormData
    expect((form.get('upload_file') as File).name).toBe('VantorySetup.exe')
    expect(toast.success).toHaveBeenCalledWith('上传成功，已自动识别版本 v5.4.0')
    expect(inputs(w)[0].element.value).toBe('5.4.0')
    expect(inputs(w)[0].attributes('readonly')).toBeDefined()
    expect(inputs(w)[2].element.value).toBe('https://h/f.exe')
    expect(w.text()).toContain('已从 PE 元数据 自动读取')
    expect(w.text()).toContain('5.10 MB · SHA256: 0123456789abcdef…')
  })

  test('no detected version unlocks the field and warns; progress shows in the status text', async () => {
    let report!: (p: number) => void
    let answer!: (v: unknown) => void
    api.uploadCloudUpdate.mockImplementation((_f: FormData, onProgress: (p: number) => void) => {
      report = onProgress
      return new Promise((r) => (answer = r))
    })
    const w = await mountView()
    await choose(w, 1000, 'tool.zip')
    report(42)
    await flushPromises()
    expect(w.text()).toContain('正在上传 tool.zip... 42%')
    answer({ data: { filename: 'tool.zip', size: 1000, sha256: '', url: 'https://h/t.zip', version_source: 'name' } })
    await flushPromises()
    expect(toast.warning).toHaveBeenCalledWith('上传成功，但未能识别版本号，请手动填写')
    expect(inputs(w)[0].attributes('readonly')).toBeUndefined()
    expect(w.text()).toContain('上传后将自动从 PE 元数据读取版本号')
  })
})

describe('push and withdraw', () => {
  test('values are pushed trimmed after a confirmation showing the version as typed', async () => {
    api.pushCloudUpdate.mockResolvedValue({ data: { cfg: { ...pushed, latest_version: '5.5.0' } } })
    const w = await mountView()
    await w.find('button[aria-label="解锁版本号"]').trigger('click')
    await inputs(w)[0].setValue(' 5.5.0 ')
    await inputs(w)[2].setValue(' https://h/b.exe ')
    box.confirm.mockResolvedValueOnce('confirm')
    await button(w, '推送到所有客户端').trigger('click')
    await flushPromises()
    expect(box.confirm).toHaveBeenCalledWith('确认推送 v 5.5.0  到所有桌面客户端？', '确认推送', expect.objectContaining({ type: 'warning' }))
    expect(api.pushCloudUpdate).toHaveBeenCalledWith({
      latest_version: '5.5.0', update_url: 'https://h/b.exe', update_content: '', min_version: '', force_update: false,
    })
    expect(toast.success).toHaveBeenCalledWith('已推送')
    expect(w.text()).toContain('当前正在推送 v5.5.0')
  })

  test('重新选择 empties the address, so a push is refused before asking', async () => {
    api.getCloudUpdateStatus.mockResolvedValue({ data: { cfg: pushed } })
    const w = await mountView()
    await button(w, '重新选择').trigger('click')
    expect(inputs(w)[2].element.value).toBe('')
    expect(inputs(w)[0].element.value).toBe('5.3.0')
    await button(w, '推送到所有客户端').trigger('click')
    expect(toast.warning).toHaveBeenCalledWith('版本号和下载地址必填')
    expect(box.confirm).not.toHaveBeenCalled()
  })

  test('withdrawing turns the card neutral; declining sends nothing', async () => {
    api.getCloudUpdateStatus.mockResolvedValue({ data: { cfg: pushed } })
    api.cancelCloudUpdate.mockResolvedValue({ data: { cfg: { ...pushed, active: false }, message: '已撤销推送' } })
    const w = await mountView()
    box.confirm.mockImplementationOnce(() => Promise.reject('cancel'))
    await button(w, '撤销推送').trigger('click')
    await flushPromises()
    expect(api.cancelCloudUpdate).not.toHaveBeenCalled()
    box.confirm.mockResolvedValueOnce('confirm')
    await button(w, '撤销推送').trigger('click')
    await flushPromises()
    expect(toast.success).toHaveBeenCalledWith('已撤销推送')
    expect(w.text()).toContain('上次推送已撤销（v5.3.0）')
    expect(w.text()).not.toContain('撤销推送')
  })
})
