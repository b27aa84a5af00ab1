import { beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'

const api = vi.hoisted(() => ({ getMaintenance: vi.fn(), setMaintenance: vi.fn() }))
vi.mock('../api/admin', () => api)
const http = vi.hoisted(() => ({ get: vi.fn() }))
vi.mock('../api/client', async (orig) => ({ ...(await orig<object>()), apiClient: http }))
const shell = vi.hoisted(() => ({
  download: vi.fn(),
  install: vi.fn(),
  invoke: vi.fn(async () => '5.2.3'),
  updateMode: vi.fn(async () => 'installer'),
  openExternal: vi.fn(),
}))
vi.mock('../shell', () => shell)
vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import Settings from './Settings.vue'
import { useUpdateChecker } from '../stores/updateChecker'
import { DEFAULT_SERVER_URL } from '../api/client'
import { box, toast } from '../testing/toolkit'

const items = (...enabled: boolean[]) => ({
  data: {
    items: enabled.map((on, i) => ({ software_id: i + 1, name: `App${i + 1}`, instance_id: `inst-${i + 1}`, enabled: on, message: '' })),
  },
})
const refused = (detail: string) => Object.assign(new Error('x'), { response: { status: 400, data: { detail } } })
const result = (over: Record<string, unknown> = {}) => ({
  has_update: true, force_update: false, latest_version: '5.3.0', update_url: 'https://h/a.exe',
  update_content: '', sha256: '', current_version: '5.2.3', ...over,
})

let checker: ReturnType<typeof useUpdateChecker>
beforeEach(() => {
  setActivePinia(createPinia())
  checker = useUpdateChecker()
  for (const f of [...Object.values(api), ...Object.values(toast), http.get, shell.download, shell.install, box.confirm]) f.mockReset()
  api.getMaintenance.mockResolvedValue(items())
})

const mountView = async () => {
  const w = mount(Settings, { global: { plugins: [] } })
  await flushPromises()
  return w
}
const badge = (w: Awaited<ReturnType<typeof mountView>>) => w.find('[data-testid="maintenance-badge"]').text()
const switchOf = (w: Awaited<ReturnType<typeof mountView>>, id: number) => w.find(`[data-testid="maintenance-${id}"] .el-switch`)

describe('maintenance panel', () => {
  test('badge counts instances in maintenance, tints the panel, and clears when both are switched off', async () => {
    api.getMaintenance.mockResolvedValue(items(true, false, true))
    api.setMaintenance.mockResolvedValue({ data: {} })
    const w = await mountView()
    expect(badge(w)).toBe('2 个实例维护中')
    expect(w.find('.settings-panel--alert').exists()).toBe(true)
    await switchOf(w, 1).trigger('click')
    await flushPromises()
    await switchOf(w, 3).trigger('click')
    await flushPromises()
    expect(badge(w)).toBe('全部正常')
    expect(w.find('.settings-panel--alert').exists()).toBe(false)
    expect(toast.success).toHaveBeenCalledWith('App1：已关闭维护')
  })

  test('a refused switch flips back and shows the server text; the notice goes untrimmed', async () => {
    api.getMaintenance.mockResolvedValue(items(false))
    api.setMaintenance.mockRejectedValueOnce(refused('实例不存在'))
    const w = await mountView()
    await w.find('textarea').setValue('  维护中 ')
    await switchOf(w, 1).trigger('click')
    await flushPromises()
    expect(api.setMaintenance).toHaveBeenCalledWith({ software_id: 1, enabled: true, message: '  维护中 ' })
    expect(toast.error).toHaveBeenCalledWith('实例不存在')
    expect(switchOf(w, 1).classes()).not.toContain('is-checked')
    expect(badge(w)).toBe('全部正常')
  })

  test('one request at a time per instance', async () => {
    api.getMaintenance.mockResolvedValue(items(false))
    let release!: (v: unknown) => void
    api.setMaintenance.mockImplementationOnce(() => new Promise((r) => (release = r)))
    const w = await mountView()
    await switchOf(w, 1).trigger('click')
    await w.findAll('button').find((b) => b.text() === '保存公告')!.trigger('click')
    expect(api.setMaintenance).toHaveBeenCalledTimes(1)
    expect(w.find('textarea').attributes()).toHaveProperty('disabled')
    release({ data: {} })
    await flushPromises()
  })

  test('a failed load shows the server text and 暂无实例', async () => {
    api.getMaintenance.mockRejectedValue(new Error('offline'))
    const w = await mountView()
    expect(toast.error).toHaveBeenCalledWith('加载维护模式失败')
    expect(w.text()).toContain('暂无实例')
  })
})

describe('update panel', () => {
  test('opening without a result runs a silent check; with one it does not', async () => {
    http.get.mockResolvedValue({ data: result({ has_update: false }) })
    await mountView()
    expect(http.get).toHaveBeenCalledTimes(1)
    await mountView()
    expect(http.get).toHaveBeenCalledTimes(1)
  })

  test('without an update the upgrade button is hidden and a manual check says so', async () => {
    checker.result = result({ has_update: false, latest_version: '' })
    http.get.mockResolvedValue({ data: result({ has_update: false }) })
    const w = await mountView()
    expect(w.text()).not.toContain('一键升级')
    expect(w.find('[data-testid="latest-version"]').text()).toBe('v--')
    await w.findAll('button').find((b) => b.text() === '立即检查更新')!.trigger('click')
    await flushPromises()
    expect(toast.success).toHaveBeenCalledWith('已是最新版本 v5.2.3')
  })

  test('upgrade without a digest, progress capped at 100, then install', async () => {
    checker.result = result()
    let progress!: (p: unknown) => void
    let finish!: (path: string) => void
    shell.download.mockImplementation((_url: string, onProgress: (p: unknown) => void) => {
      progress = onProgress
      return new Promise((r) => (finish = r))
    })
    shell.install.mockResolvedValue(undefined)
    const w = await mountView()
    await w.findAll('button').find((b) => b.text() === '一键升级')!.trigger('click')
    expect(shell.download).toHaveBeenCalledWith('https://h/a.exe', expect.any(Function), null)
    progress({ percent: 101.5, speed_bps: 1572864 })
    await flushPromises()
    expect(w.find('[data-testid="upgrade-progress"]').text()).toContain('100.0% · 1.5 MB/s')
    expect(w.text()).toContain('正在下载更新包…')
    finish('/tmp/u/setup.exe')
    await flushPromises()
    expect(shell.install).toHaveBeenCalledWith('/tmp/u/setup.exe')
    expect(w.text()).toContain('启动安装器…应用即将退出')
  })

  test('a failed download reads 升级失败 and offers 重试升级', async () => {
    checker.result = result({ sha256: 'ab'.repeat(32) })
    shell.download.mockRejectedValue('安装包校验失败')
    const w = await mountView()
    await w.findAll('button').find((b) => b.text() === '一键升级')!.trigger('click')
    await flushPromises()
    expect(shell.download.mock.calls[0][2]).toBe('ab'.repeat(32))
    expect(w.text()).toContain('升级失败：安装包校验失败')
    expect(toast.error).toHaveBeenCalledWith('软件内升级失败：安装包校验失败')
    expect(w.text()).toContain('重试升级')
  })

  test('a skip from the card while the upgrade runs: its failure still reads 升级失败, with 重试升级 when the result returns', async () => {
    checker.result = result()
    let fail!: (why: string) => void
    shell.download.mockImplementation(() => new Promise((_, reject) => (fail = reject)))
    const w = await mountView()
    await w.findAll('button').find((b) => b.text() === '一键升级')!.trigger('click')
    checker.skipVersion()
    await flushPromises()
    fail('连接被重置')
    await flushPromises()
    expect(toast.error).toHaveBeenCalledWith('软件内升级失败：连接被重置')
    expect(w.find('[data-testid="upgrade-progress"]').text()).toContain('升级失败：连接被重置')
    checker.result = result()
    await flushPromises()
    expect(w.text()).toContain('重试升级')
  })

  test('an empty address is refused before any download', async () => {
    checker.result = result({ update_url: '' })
    const w = await mountView()
    await w.findAll('button').find((b) => b.text() === '一键升级')!.trigger('click')
    expect(toast.warning).toHaveBeenCalledWith('下载地址为空，请联系管理员')
    expect(shell.download).not.toHaveBeenCalled()
  })
})

test.each([
  ['the built-in server', null, DEFAULT_SERVER_URL],
  ['another server', 'https://127.0.0.1:8443', `https://127.0.0.1:8443（内置：${DEFAULT_SERVER_URL}）`],
  ['a setting the client ignores', 'http://plain.example', DEFAULT_SERVER_URL],
])('API 地址 with %s shows the address in use', async (_, stored, shown) => {
  localStorage.clear()
  if (stored) localStorage.setItem('vantory_server_url', stored)
  checker.result = result({ has_update: false })
  const w = await mountView()
  expect(w.find('[data-testid="api-base"]').text()).toBe(shown)
})

test('执行 sends nothing, confirmed or not', async () => {
  checker.result = result({ has_update: false })
  const w = await mountView()
  api.getMaintenance.mockClear()
  for (const answer of [() => Promise.resolve('confirm'), () => Promise.reject('cancel')]) {
    box.confirm.mockImplementationOnce(answer)
    await w.findAll('button').find((b) => b.text() === '执行')!.trigger('click')
    await flushPromises()
  }
  expect(toast.info).toHaveBeenCalledTimes(1)
  expect(toast.info).toHaveBeenCalledWith('功能即将上线')
  expect(api.setMaintenance).not.toHaveBeenCalled()
  expect(api.getMaintenance).not.toHaveBeenCalled()
  expect(http.get).not.toHaveBeenCalled()
})
