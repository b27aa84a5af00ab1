import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import UpdatePrompt from './UpdatePrompt.vue'
import UpdatePanel from './settings/UpdatePanel.vue'
import { useUpdateChecker } from '../stores/updateChecker'
import { fakeNetwork, fakeShell, type FakeNetwork } from '../testing/fakeNetwork'
import { installClientHooks } from '../api/client'
import { clearToasts, toasts } from '../testing/appHarness'
import { failureText, speedText } from './updateprompt/format'
import type { UpdateCheckResult } from '../api/types'

const result = (over: Partial<UpdateCheckResult> = {}): UpdateCheckResult => ({
  has_update: true,
  force_update: false,
  latest_version: '5.3.0',
  update_url: 'https://dl.example.com/VantoryDesktop_setup.exe',
  update_content: '1. 修复若干问题\n2. 提升稳定性',
  sha256: '',
  current_version: '5.2.3',
  ...over,
})

/** A shell whose download waits until the test lets it finish, reporting progress on the way. */
function updaterShell() {
  let finish!: (outcome: { path?: string; error?: string }) => void
  const s = fakeShell({
    download_update: () =>
      new Promise((resolve, reject) => {
        finish = ({ path, error }) => (error ? reject(error) : resolve(path))
      }),
    install_update: () => null,
    open_url: () => null,
  })
  return { ...s, finish: (o: { path?: string; error?: string }) => finish(o) }
}

let shell: ReturnType<typeof updaterShell>
let net: FakeNetwork
let w: VueWrapper
let checker: ReturnType<typeof useUpdateChecker>

beforeEach(() => {
  localStorage.clear()
  clearToasts()
  setActivePinia(createPinia())
  checker = useUpdateChecker()
  shell = updaterShell()
  net = fakeNetwork()
  installClientHooks({ token: () => 'tok', onUnauthorized: async () => undefined })
  w = mount(UpdatePrompt, { attachTo: document.body })
})
afterEach(() => {
  w.unmount()
  shell.remove()
  net.restore()
})

async function show(r: UpdateCheckResult) {
  checker.result = r
  await flushPromises()
}
/** The layout's next periodic check, answering `r`: it ends a "稍后提醒". */
async function nextPeriodicCheck(r: UpdateCheckResult) {
  net.on('GET', '/api/desktop/check-update', { body: r })
  await checker.check(true, true)
  await flushPromises()
}
const buttonNamed = (text: string) => w.findAll('button').find((b) => b.text() === text)
const primary = () => w.get('.el-button--primary')
const calls = (name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)
/** Shows the card, starts its download and puts it off with "稍后提醒" while it runs. */
async function downloadThenPutOff() {
  await show(result())
  await primary().trigger('click')
  await flushPromises()
  await w.get('button[aria-label="稍后提醒"]').trigger('click')
}

describe('optional card', () => {
  test('shows version, notes and buttons; nothing without a prompt', async () => {
    expect(w.text()).toBe('')
    await show(result())
    expect(w.get('.card-title').text()).toBe('发现新版本 v5.3.0')
    expect(w.get('.card-sub').text()).toBe('当前版本 v5.2.3')
    expect(w.get('.card-notes').element.textContent).toBe('1. 修复若干问题\n2. 提升稳定性')
    expect(w.findAll('.card-actions button').map((b) => b.text())).toEqual(['跳过此版本', '一键升级'])
    expect(w.find('.progress-block').exists()).toBe(false)
    expect(w.find('.update-overlay').exists()).toBe(false)
  })

  test('empty notes leave the notes box out', async () => {
    await show(result({ update_content: '' }))
    expect(w.find('.card-notes').exists()).toBe(false)
  })

  test('skip stores the version, hides the card and says so', async () => {
    await show(result())
    await buttonNamed('跳过此版本')!.trigger('click')
    await flushPromises()
    expect(localStorage.getItem('vantory_skip_ver')).toBe('5.3.0')
    expect(w.find('.update-card').exists()).toBe(false)
    expect(toasts()).toContain('已跳过此版本，下次发布新版本时再提醒')
  })

  // The installer ends the program: never while the operator, having said "later", works on.
  test('"稍后提醒" during a download: nothing installs by itself; the card comes back ready and installs that file', async () => {
    await downloadThenPutOff()
    await flushPromises()
    expect(w.find('.update-card').exists()).toBe(false)
    shell.finish({ path: '/u/VantoryDesktop_setup_1.exe' })
    await flushPromises()
    expect(calls('install_update')).toEqual([])
    expect(w.get('.card-title').text()).toBe('发现新版本 v5.3.0')
    expect(w.get('.status-line').text()).toBe('更新包已下载并校验，可以安装')
    expect(w.find('.progress-line').exists()).toBe(false)
    expect(primary().text()).toBe('一键升级')
    // The install ends the program: the card says so before the operator presses it.
    expect(w.get('.update-card .hint-line').text()).toBe('点击一键升级将启动安装器，应用会自动退出。请先保存正在编辑的内容。')

    await primary().trigger('click')
    await flushPromises()
    expect(calls('install_update')).toEqual([{ path: '/u/VantoryDesktop_setup_1.exe' }])
    expect(calls('download_update')).toHaveLength(1)
    expect(w.get('.status-line').text()).toBe('启动安装器…应用即将退出')
  })

  // A check that answers while the put-off download runs sets the checker's result again: the
  // settings view's on opening (silent, the card stays away) or the layout's periodic one (the
  // card comes back downloading). Neither makes the download install by itself.
  test.each([
    ['the settings view opening', false],
    ['the periodic check', true],
  ])('"稍后提醒", then a check by %s answering before the download ends: no install, the card comes back ready', async (_, periodic) => {
    await downloadThenPutOff()
    await flushPromises()
    net.on('GET', '/api/desktop/check-update', { body: result() })
    await checker.check(true, periodic)
    await flushPromises()
    expect(checker.result?.latest_version).toBe('5.3.0')
    shell.finish({ path: '/u/VantoryDesktop_setup_1.exe' })
    await flushPromises()
    expect(calls('install_update')).toEqual([])
    expect(w.get('.status-line').text()).toBe('更新包已下载并校验，可以安装')
    expect(primary().text()).toBe('一键升级')
  })

  test('"跳过此版本" on the card brought back ready after "稍后提醒" records that version', async () => {
    await downloadThenPutOff()
    shell.finish({ path: '/u/VantoryDesktop_setup_1.exe' })
    await flushPromises()
    expect(checker.result).toBeNull()
    await buttonNamed('跳过此版本')!.trigger('click')
    await flushPromises()
    expect(localStorage.getItem('vantory_skip_ver')).toBe('5.3.0')
    expect(w.find('.update-card').exists()).toBe(false)
    expect(toasts()).toContain('已跳过此版本，下次发布新版本时再提醒')
    await nextPeriodicCheck(result())
    expect(w.find('.update-card').exists()).toBe(false)
  })

  test('a ready card put off again comes back ready with the next prompt for that version', async () => {
    await downloadThenPutOff()
    shell.finish({ path: '/u/VantoryDesktop_setup_1.exe' })
    await flushPromises()
    await w.get('button[aria-label="稍后提醒"]').trigger('click')
    await flushPromises()
    expect(w.find('.update-card').exists()).toBe(false)
    await nextPeriodicCheck(result())
    expect(w.get('.status-line').text()).toBe('更新包已下载并校验，可以安装')
    await primary().trigger('click')
    await flushPromises()
    expect([calls('download_update').length, calls('install_update').length]).toEqual([1, 1])
  })

  test('a download that fails after "稍后提醒" keeps its failure: toasted now, shown with "重试下载" when the card comes back', async () => {
    await downloadThenPutOff()
    shell.finish({ error: '连接被重置' })
    await flushPromises()
    expect(toasts()).toContain('软件内更新失败：连接被重置')
    expect(w.find('.update-card').exists()).toBe(false)
    await nextPeriodicCheck(result())
    expect(w.get('.status-line').text()).toBe('下载失败：连接被重置')
    expect(primary().text()).toBe('重试下载')
  })

  test('a newer version than the one that failed starts idle', async () => {
    await downloadThenPutOff()
    shell.finish({ error: '连接被重置' })
    await flushPromises()
    await nextPeriodicCheck(result({ latest_version: '5.3.1' }))
    expect(w.find('.progress-block').exists()).toBe(false)
    expect(primary().text()).toBe('一键升级')
  })
})

describe('phases', () => {
  test('idle → downloading → installing, with progress capped and the listener removed', async () => {
    await show(result({ sha256: 'ABCDEF' }))
    expect(w.text()).not.toContain('正在下载更新包…')
    await primary().trigger('click')
    await flushPromises()
    expect(calls('download_update')).toEqual([{ url: 'https://dl.example.com/VantoryDesktop_setup.exe', expectedSha256: 'ABCDEF' }])
    expect(w.get('.status-line').text()).toBe('正在下载更新包…')
    expect(primary().text()).toBe('下载中')
    expect(primary().attributes('disabled')).toBeDefined()
    expect(buttonNamed('跳过此版本')!.attributes('disabled')).toBeDefined()

    shell.emit('update://progress', { downloaded: 10, total: 20, percent: 50, speed_bps: 1536 })
    await flushPromises()
    expect(w.get('.progress-line').text()).toBe('50.0% · 1.5 KB/s')
    shell.emit('update://progress', { downloaded: 21, total: 20, percent: 101.5, speed_bps: 1048576 })
    await flushPromises()
    expect(w.get('.progress-line').text()).toBe('100.0% · 1.0 MB/s')
    expect(w.get('.bar-fill').attributes('style')).toContain('width: 100%')

    shell.finish({ path: '/u/VantoryDesktop_setup_2.exe' })
    await flushPromises()
    expect(shell.listenerCount('update://progress')).toBe(0)
    expect(w.get('.status-line').text()).toBe('启动安装器…应用即将退出')
    expect(primary().text()).toBe('准备安装')
    expect(w.find('.progress-line').exists()).toBe(false)
    expect(calls('install_update')).toEqual([{ path: '/u/VantoryDesktop_setup_2.exe' }])
  })

  test('a payload without fields counts as 0', async () => {
    await show(result())
    await primary().trigger('click')
    await flushPromises()
    shell.emit('update://progress', {})
    await flushPromises()
    expect(w.get('.progress-line').text()).toBe('0.0% · 0 B/s')
  })

  test.each([
    ['absent', undefined],
    ['empty', ''],
  ])('a digest %s downloads without an expected digest', async (_, sha256) => {
    await show(result({ sha256 }))
    await primary().trigger('click')
    await flushPromises()
    expect(calls('download_update')[0].expectedSha256).toBeNull()
  })

  test('a failed download: texts, toast, retry; the forced overlay offers the browser', async () => {
    await show(result({ update_url: 'http://dl.example.com/a.exe', force_update: true }))
    await primary().trigger('click')
    await flushPromises()
    shell.finish({ error: '更新链接必须为 HTTPS' })
    await flushPromises()
    expect(shell.listenerCount('update://progress')).toBe(0)
    expect(w.get('.status-line').text()).toBe('下载失败：更新链接必须为 HTTPS')
    expect(toasts()).toContain('软件内更新失败：更新链接必须为 HTTPS')
    expect(primary().text()).toBe('重试下载')
    expect(primary().attributes('disabled')).toBeUndefined()
    expect(w.get('.hint-line').text()).toBe('请检查网络后重试，或使用浏览器下载后手动安装。')
    await buttonNamed('浏览器下载')!.trigger('click')
    await flushPromises()
    expect(calls('open_url')).toEqual([{ url: 'http://dl.example.com/a.exe' }])

    await primary().trigger('click')
    await flushPromises()
    expect(calls('download_update').length).toBe(2)
    expect(w.get('.status-line').text()).toBe('正在下载更新包…')
  })

  // The bridge hands every failure over as one text (shell/index.ts), so an empty one is what
  // reaches the prompt without words.
  test.each([
    ['an Error', new Error('磁盘空间不足'), '磁盘空间不足'],
    ['a text', '校验失败', '校验失败'],
    ['an Error without a message', new Error(''), '未知错误'],
    ['an empty text', '', '未知错误'],
  ])('a download failing with %s', async (_, reason, text) => {
    const s = fakeShell({ download_update: () => Promise.reject(reason) })
    await show(result())
    await primary().trigger('click')
    await flushPromises()
    expect(w.get('.status-line').text()).toBe(`下载失败：${text}`)
    expect(toasts()).toEqual([`软件内更新失败：${text}`])
    s.remove()
  })

  test('"浏览器下载" opens a new window when the shell refuses, and shows nothing', async () => {
    const opened = vi.spyOn(window, 'open').mockReturnValue(null)
    const s = fakeShell({ download_update: () => Promise.reject('连接被重置'), open_url: () => Promise.reject('不允许') })
    await show(result({ force_update: true }))
    await primary().trigger('click')
    await flushPromises()
    clearToasts()
    await buttonNamed('浏览器下载')!.trigger('click')
    await flushPromises()
    expect(s.calls.filter((c) => c.name === 'open_url')).toHaveLength(1)
    expect(opened.mock.calls).toEqual([['https://dl.example.com/VantoryDesktop_setup.exe', '_blank']])
    expect(toasts()).toEqual([])
    opened.mockRestore()
    s.remove()
  })

  test('a failed install ends in failed with the shell’s text', async () => {
    const s = fakeShell({
      download_update: () => '/tmp/elsewhere.exe',
      install_update: () => {
        throw '不允许从该路径启动安装器'
      },
    })
    await show(result())
    await primary().trigger('click')
    await flushPromises()
    expect(w.get('.status-line').text()).toBe('下载失败：不允许从该路径启动安装器')
    s.remove()
  })

  test('an empty address starts nothing and warns', async () => {
    await show(result({ update_url: '' }))
    await primary().trigger('click')
    await flushPromises()
    expect(toasts()).toContain('下载地址为空，请联系管理员')
    expect(calls('download_update')).toEqual([])
    expect(w.find('.progress-block').exists()).toBe(false)
  })
})

describe('forced overlay', () => {
  test('texts, no close, skip or later control, and the browser button only after a failure', async () => {
    await show(result({ force_update: true, update_content: '' }))
    expect(w.find('.update-card').exists()).toBe(false)
    const overlay = w.get('.update-overlay')
    expect(overlay.get('.forced-badge').text()).toBe('强制更新')
    expect(overlay.get('.forced-title').text()).toBe('必须更新到 v5.3.0')
    expect(overlay.get('.forced-line').text()).toBe('当前版本 v5.2.3 已不再受支持，请立即升级以继续使用。')
    expect(overlay.get('.notes-text').text()).toBe('（未填写更新说明）')
    expect(overlay.get('.hint-line').text()).toBe('点击一键升级后将自动下载并启动安装器，无需手动操作。')
    expect(overlay.findAll('button').map((b) => b.text())).toEqual(['一键升级'])
    expect(w.find('[aria-label="稍后提醒"]').exists()).toBe(false)
  })

  test('shown even when that version was skipped', async () => {
    localStorage.setItem('vantory_skip_ver', '5.3.0')
    setActivePinia(createPinia())
    w.unmount()
    checker = useUpdateChecker()
    w = mount(UpdatePrompt, { attachTo: document.body })
    await show(result({ force_update: true }))
    expect(w.find('.update-overlay').exists()).toBe(true)
  })

  test('installing phase texts', async () => {
    const s = fakeShell({ download_update: () => '/u/a.exe', install_update: () => new Promise(() => undefined) })
    await show(result({ force_update: true }))
    await primary().trigger('click')
    await flushPromises()
    expect(w.get('.hint-line').text()).toBe('安装器即将启动，应用会自动退出。安装完成后请重新启动。')
    s.remove()
  })
})

test.each<[unknown, string]>([
  [new Error('签名无效'), '签名无效'],
  [{ message: '' }, '[object Object]'],
  [{ message: 7 }, '[object Object]'],
  ['', '未知错误'],
  [undefined, '未知错误'],
  [null, '未知错误'],
  [0, '0'],
])('failure %j reads %s', (err, text) => {
  expect(failureText(err)).toBe(text)
})

test.each([
  [0, '0 B/s'],
  [1023, '1023 B/s'],
  [1024, '1.0 KB/s'],
  [1048575, '1024.0 KB/s'],
  [1048576, '1.0 MB/s'],
  [5767168, '5.5 MB/s'],
])('speed %d bytes/s reads %s', (bps, text) => {
  expect(speedText(bps)).toBe(text)
})

describe('a program installed from the system package', () => {
  const hint = '此程序由系统软件包安装，新版本请通过系统的软件包管理器更新；也可用浏览器下载安装包。'
  beforeEach(() => {
    w.unmount()
    shell.remove()
    const s = fakeShell({ get_update_mode: () => 'package', open_url: () => null, download_update: () => '/never' })
    shell = { ...s, finish: () => undefined }
    w = mount(UpdatePrompt, { attachTo: document.body })
  })

  test.each([
    ['the optional card', false],
    ['the forced overlay', true],
  ])('%s offers the download in the browser and says where updates come from', async (_, forced) => {
    await show(result({ force_update: forced }))
    expect(primary().text()).toBe('浏览器下载')
    expect(w.get('.hint-line').text()).toBe(hint)
    await primary().trigger('click')
    await flushPromises()
    expect(calls('open_url')).toEqual([{ url: 'https://dl.example.com/VantoryDesktop_setup.exe' }])
    expect(calls('download_update')).toEqual([])
    expect(w.findAll('button').filter((b) => b.text() === '浏览器下载')).toHaveLength(1)
  })

  test('the settings view offers the same, never the in-app upgrade', async () => {
    w.unmount()
    checker.result = result()
    w = mount(UpdatePanel, { attachTo: document.body })
    await flushPromises()
    const buttons = w.findAll('.actions button').map((b) => b.text())
    expect(buttons).toContain('浏览器下载')
    expect(buttons).not.toContain('一键升级')
    expect(w.get('[data-testid="package-hint"]').text()).toBe(hint)
    await buttonNamed('浏览器下载')!.trigger('click')
    await flushPromises()
    expect(calls('open_url')).toEqual([{ url: 'https://dl.example.com/VantoryDesktop_setup.exe' }])
    expect(calls('download_update')).toEqual([])
  })
})
