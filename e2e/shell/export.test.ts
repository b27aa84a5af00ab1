// Card export in the real program against the sandbox: a filter's cards to CSV through the
// shell's save facility (VANTORY_SAVE_FILE_PATH stands in for the operator's choice in the save
// dialog), the folder shown afterwards, a fresh batch to TXT, and a cancelled export.
import { test, expect } from '@playwright/test'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost, until, type Shell } from '../support/shell'
import { openFromMenu, signIn } from '../support/shellConsole'

test.describe.configure({ mode: 'serial', timeout: 240000 })

let sandbox: Sandbox
let host: ShellHost
let shell: Shell
let work: string
let target: string
let token: string

test.beforeAll(async () => {
  sandbox = await startSandbox([])
  work = mkdtempSync(path.join(os.tmpdir(), 'vantory-export-e2e-'))
  target = path.join(work, 'exported')
  host = await ShellHost.start({ sandbox, env: { VANTORY_SAVE_FILE_PATH: target } })
  token = await sandbox.tokenFor('tenant_a')
  // More than two pages of 500, so that the export really goes page by page.
  const software = (await sandbox.request('GET', '/api/desktop/software', { token })).body
  for (let i = 0; i < 3; i++) {
    const r = await sandbox.request('POST', '/api/desktop/cards/batch', {
      token,
      body: { software_id: software[0].id, count: 500, duration_unit: 'day', duration_value: 30, remarks: `批次${i}, "e2e"` },
    })
    expect(r.status).toBe(201)
  }
  shell = await host.launch()
  await signIn(shell, 'tenant_a')
  await openFromMenu(shell, '卡密管理')
})

test.afterAll(async () => {
  await host?.stop()
  await sandbox?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

/** Every card of tenant_a with `status`, as the server lists them. */
async function serverCards(status: string): Promise<any[]> {
  const all: any[] = []
  for (let page = 1; ; page++) {
    const r = await sandbox.request('GET', `/api/desktop/cards?status=${status}&page=${page}&page_size=500`, { token })
    all.push(...r.body.items)
    if (r.body.items.length === 0 || all.length >= r.body.total) return all
  }
}

const dialog = '.el-dialog'

test('the cards of a filter go to a CSV file with every row, and the folder can be shown', async () => {
  await shell.click('.status-bar .el-radio-button', '未使用')
  const expected = await serverCards('unused')
  expect(expected.length).toBeGreaterThan(1000)
  await shell.find('.total', String(expected.length))
  await shell.click('button', '导出')
  await shell.find(dialog, `将导出当前筛选条件下的 ${expected.length} 张卡密`)
  await shell.click(`${dialog} .el-radio`, 'CSV')
  await shell.click(`${dialog} .el-dialog__footer button`, '导出')
  await shell.find('.el-message--success', `已导出 ${expected.length} 张卡密`)

  const text = readFileSync(target, 'utf8')
  expect(text.charCodeAt(0)).toBe(0xfeff)
  expect(text.startsWith('\uFEFF卡密,软件,状态,时长,已解绑次数,解绑上限,HWID,首次IP,创建时间,激活时间,到期时间,备注\r\n')).toBe(true)
  // Every key once, each on a row of its own with the status as text.
  const keys = expected.map((c) => c.key as string)
  for (const key of keys.slice(0, 50)) expect(text).toContain(`\r\n${key},`)
  const rows = text.split('\r\n').filter((l) => /^[^,]+,[^,]*,未使用,/.test(l))
  expect(new Set(rows.map((r) => r.split(',')[0]))).toEqual(new Set(keys))
  // A remark with a comma and quotes stays one quoted field.
  expect(text).toContain(',"批次0, ""e2e"""\r\n')

  await shell.click('.el-message--success button', '打开所在文件夹')
  await until('the folder was handed to the desktop', async () => host.opened().length > 0)
  expect(host.opened()).toEqual([`file://${work}`])
})

test('a fresh batch goes to a TXT file from the result dialog', async () => {
  rmSync(target, { force: true })
  await shell.click('button', '批量生成')
  // The toolkit's list slides into place as it opens, and on a busy machine a pick made while it
  // still moves can land beside it: the choice is read back, and made again if it did not take.
  const chosen = () => shell.eval<string>(
    `[...document.querySelectorAll('.el-dialog')].find(d => d.offsetParent)?.querySelector('.el-select__placeholder')?.textContent?.trim() ?? ''`)
  for (let tries = 0; (await chosen()) === '选择软件' && tries < 3; tries++) {
    await shell.click(`${dialog} .el-select`, '')
    await shell.click('.el-select-dropdown__item', '')
    await until('the list closed', async () => (await shell.eval<number>(
      `[...document.querySelectorAll('.el-select-dropdown')].filter(d => d.offsetParent).length`)) === 0, 5000).catch(() => undefined)
  }
  expect(await chosen()).not.toBe('选择软件')
  await shell.click(`${dialog} .el-dialog__footer button`, '生成')
  await shell.find(dialog, '成功生成 10 张卡密')
  const shown = await shell.eval<string>(`[...document.querySelectorAll('.el-dialog textarea')].find(t => t.offsetParent)?.value ?? ''`)
  expect(shown.split('\n')).toHaveLength(10)
  await shell.click(`${dialog} .el-dialog__footer button`, '导出 TXT')
  await shell.find('.el-message--success', '已导出 10 张卡密')
  expect(readFileSync(target, 'utf8')).toBe(`${shown}\n`)
  await shell.click(`${dialog} .el-dialog__footer button`, '关闭')
})

test('cancelling while the pages arrive writes nothing and says nothing', async () => {
  rmSync(target, { force: true })
  await until('the toasts are gone', async () => (await shell.eval<number>(`document.querySelectorAll('.el-message').length`)) === 0, 20000)
  await shell.click('.status-bar .el-radio-button', '全部')
  await until('the dialogs are closed', async () => (await shell.eval<number>(`[...document.querySelectorAll('.el-overlay')].filter(o => o.offsetParent).length`)) === 0)
  await sandbox.fault({ method: 'GET', path: '/api/desktop/cards', delay_ms: 2500, count: 2 })
  await shell.click('button', '导出')
  await shell.click(`${dialog} .el-radio`, 'TXT')
  await shell.click(`${dialog} .el-dialog__footer button`, '导出')
  await shell.find(`${dialog} .el-progress`)
  const earlier = (await shell.toastsShown()).length
  await shell.click(`${dialog} .el-dialog__footer button`, '取消')
  // Long enough for the page under way to arrive and be dropped.
  await new Promise((r) => setTimeout(r, 6000))
  expect(existsSync(target)).toBe(false)
  // From the page's record: an error toast (3 s) raised when the dropped page arrived would have
  // gone from the screen by now.
  expect((await shell.toastsShown()).slice(earlier)).toEqual([])
  await sandbox.clearFaults()
})
