// Quick hands and repeated answers: a second click, drop, choice or version must act as its own
// event and never inherit the state of the one before.
import { expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { fakeShell, type Answer } from '../testing/fakeNetwork'
import { errorToasts, toast } from '../testing/toolkit'
import { viewsOnFakeNetwork } from '../testing/viewSetup'

vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import UpdatePrompt from './UpdatePrompt.vue'
import CloudUpdate from './CloudUpdate.vue'
import Users from './Users.vue'
import UpdatePanel from './settings/UpdatePanel.vue'
import { useUpdateChecker } from '../stores/updateChecker'
import type { UpdateCheckResult } from '../api/types'

const net = viewsOnFakeNetwork()

/** An answer the test gives when it wants, to hold a request open. */
function held() {
  const waiting: ((a: Answer) => void)[] = []
  return {
    handler: () => new Promise<Answer>((resolve) => waiting.push(resolve)),
    answer: async (i: number, a: Answer) => {
      waiting[i](a)
      await flushPromises()
    },
    get count() {
      return waiting.length
    },
  }
}

const offer = (version: string): UpdateCheckResult => ({
  has_update: true,
  force_update: false,
  latest_version: version,
  update_url: 'https://dl.example.com/setup.exe',
  update_content: '',
  sha256: '',
  current_version: '5.2.3',
})

const UPLOAD = '/api/desktop/superadmin/cloud-update/upload'
const uploadAnswer = (version: string): Answer => ({
  body: { filename: `v${version}.exe`, size: 10, sha256: 'a'.repeat(64), url: `https://h/${version}.exe`, detected_version: version, version_source: 'pe' },
})

/** As a browser does: a chooser that still holds the same file fires no change event. */
async function pick(input: HTMLInputElement, file: File): Promise<void> {
  if (input.files?.length === 1 && input.files[0] === file && input.value !== '') return
  const t = new DataTransfer()
  t.items.add(file)
  input.files = t.files
  input.dispatchEvent(new Event('change'))
  await flushPromises()
}

async function drop(area: Element, file: File): Promise<void> {
  const e = new Event('drop', { bubbles: true, cancelable: true })
  Object.defineProperty(e, 'dataTransfer', { value: { files: [file] } })
  area.dispatchEvent(e)
  await flushPromises()
}

test.each<[string, () => Promise<void>]>([
  ['a newer version offered after a failed download starts from idle', async () => {
    const shell = fakeShell({ download_update: () => Promise.reject('连接被重置') })
    const checker = useUpdateChecker()
    const w = mount(UpdatePrompt, { attachTo: document.body })
    checker.result = offer('5.3.0')
    await flushPromises()
    await w.get('.el-button--primary').trigger('click')
    await flushPromises()
    expect(w.get('.status-line').text()).toBe('下载失败：连接被重置')

    checker.result = offer('5.4.0')
    await flushPromises()
    expect(w.get('.card-title').text()).toBe('发现新版本 v5.4.0')
    expect(w.find('.progress-block').exists()).toBe(false)
    expect(w.get('.el-button--primary').text()).toBe('一键升级')
    shell.remove()
  }],
  ['a download failing after a newer version arrived leaves that version idle', async () => {
    let fail!: (reason: string) => void
    const shell = fakeShell({ download_update: () => new Promise((_, reject) => (fail = reject)) })
    const checker = useUpdateChecker()
    const w = mount(UpdatePrompt, { attachTo: document.body })
    checker.result = offer('5.3.0')
    await flushPromises()
    await w.get('.el-button--primary').trigger('click')
    await flushPromises()
    checker.result = offer('5.4.0')
    await flushPromises()
    fail('连接被重置')
    await flushPromises()
    expect(toast.error).toHaveBeenCalledWith('软件内更新失败：连接被重置')
    expect(w.find('.progress-block').exists()).toBe(false)
    expect(w.get('.el-button--primary').text()).toBe('一键升级')
    shell.remove()
  }],
  ['the settings upgrade also starts a newer version from idle', async () => {
    const shell = fakeShell({ download_update: () => Promise.reject('连接被重置') })
    const checker = useUpdateChecker()
    checker.result = offer('5.3.0')
    const w = mount(UpdatePanel, { attachTo: document.body })
    await flushPromises()
    await w.findAll('button').find((b) => b.text() === '一键升级')!.trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="upgrade-progress"]').text()).toContain('升级失败：连接被重置')

    checker.result = offer('5.4.0')
    await flushPromises()
    expect(w.get('[data-testid="latest-version"]').text()).toBe('v5.4.0')
    expect(w.find('[data-testid="upgrade-progress"]').exists()).toBe(false)
    expect(w.findAll('button').map((b) => b.text())).toContain('一键升级')
    shell.remove()
  }],
  ['two overlapping installer uploads: the area stays busy until the second has ended', async () => {
    const uploads = held()
    net.on('GET', '/api/desktop/superadmin/cloud-update/status', { body: {} })
    net.on('POST', UPLOAD, uploads.handler)
    const w = mount(CloudUpdate, { attachTo: document.body })
    await flushPromises()
    const area = w.get('.upload-area').element
    await drop(area, new File(['1'], 'first.exe'))
    await drop(area, new File(['2'], 'second.exe'))
    expect(uploads.count).toBe(2)

    await uploads.answer(0, uploadAnswer('5.4.0'))
    expect(w.find('.upload-area .is-loading').exists()).toBe(true)
    expect(w.get('.upload-area__text').text()).toBe('正在上传 second.exe...')
    await uploads.answer(1, uploadAnswer('5.5.0'))
    expect(w.find('.upload-area .is-loading').exists()).toBe(false)
    // the answer that arrived last fills the form
    expect(w.get('.upload-area__name').text()).toBe('v5.5.0.exe')
  }],
  ['the same installer chosen again after a failed upload is sent again', async () => {
    net.on('GET', '/api/desktop/superadmin/cloud-update/status', { body: {} })
    net.on('POST', UPLOAD, { status: 500, body: {} })
    const w = mount(CloudUpdate, { attachTo: document.body })
    await flushPromises()
    const input = w.get<HTMLInputElement>('input[type=file]').element
    const file = new File(['1'], 'setup.exe')
    await pick(input, file)
    expect(errorToasts()).toEqual(['上传失败'])
    await pick(input, file)
    expect(net.requests('POST', UPLOAD)).toHaveLength(2)
    expect(errorToasts()).toEqual(['上传失败', '上传失败'])
  }],
  ['Enter twice in the new-password field sends one request', async () => {
    const resets = held()
    net.on('GET', '/api/desktop/users', { body: [{ id: 7, username: 'tenant_a', is_active: true }] })
    net.on('POST', '/api/desktop/users/7/reset-password', resets.handler)
    const w = mount(Users, { attachTo: document.body })
    await flushPromises()
    await w.findAll('button').find((b) => b.text() === '重置密码')!.trigger('click')
    await flushPromises()
    const field = document.querySelector<HTMLInputElement>('.el-dialog input[type=password]')!
    field.value = 'secret-1'
    field.dispatchEvent(new Event('input'))
    await flushPromises()
    for (let i = 0; i < 2; i++) field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flushPromises()
    expect(resets.count).toBe(1)
    await resets.answer(0, { body: {} })
    expect(toast.success.mock.calls).toEqual([['已重置密码']])
  }],
])('%s', async (_name, run) => {
  await run()
})
