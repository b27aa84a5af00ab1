// The command palette and the batch actions on a whole filter inside the real program, in the
// light and the dark theme: Ctrl+K as the display's key events reach the window (WebKitGTK, not
// Chromium, decides what a key press becomes), the header's button, and a filter of 45 cards
// spread over three pages banned as one and checked against the server's list. Pictures of the
// palette and of the run's confirmation and result go to e2e/screenshots/shell-*.png.
import { test, expect } from '@playwright/test'
import { Key } from 'selenium-webdriver'
import { startSandbox, type Sandbox } from '../support/sandbox'
import { ShellHost, until, type Shell } from '../support/shell'
import { animationsDone, errorToasts, hideTooltips, openFromMenu, settleToasts, signIn, useTheme } from '../support/shellConsole'

test.describe.configure({ mode: 'serial', timeout: 240000 })

const CARDS = 45

let sandbox: Sandbox
let host: ShellHost
let shell: Shell
let token: string

test.beforeAll(async () => {
  sandbox = await startSandbox([])
  host = await ShellHost.start({ sandbox })
  token = await sandbox.tokenFor('tenant_a')
  shell = await host.launch()
  await signIn(shell, 'tenant_a')
})

test.afterAll(async () => {
  await host?.stop()
  await sandbox?.stop()
})

const paletteField = '.palette input[role="combobox"]'

/** Waits for the palette's field to have the focus: the palette opened. */
async function paletteOpen(): Promise<void> {
  await until('the palette field focused', () => shell.eval<boolean>(`document.activeElement?.matches(${JSON.stringify(paletteField)}) ?? false`))
}

/** The palette's options as shown: label and whether it is the chosen one. */
const options = () =>
  shell.eval<{ label: string; selected: string }[]>(
    `[...document.querySelectorAll('.palette [role="option"]')].map(o => ({ label: o.querySelector('.palette__label').textContent.trim(), selected: o.getAttribute('aria-selected') }))`,
  )

/** Types `keys` as key presses into whatever has the focus, and waits for the first option to be `first`. */
async function typeAndFind(keys: string, first: string): Promise<void> {
  await shell.driver.actions().sendKeys(keys).perform()
  await until(`"${keys}" finds ${first} first`, async () => {
    const shown = await options()
    return shown[0]?.label === first && shown[0].selected === 'true'
  }, 10000)
  expect(await shell.eval(`document.querySelector(${JSON.stringify(paletteField)}).value`)).toBe(keys)
}

async function enterGoesTo(label: string): Promise<void> {
  await shell.driver.actions().sendKeys(Key.ENTER).perform()
  await until(`the palette closed and ${label} shown`, () =>
    shell.eval<boolean>(`!document.querySelector('.palette') && document.querySelector('.crumb-current')?.textContent.trim() === ${JSON.stringify(label)}`),
  )
}

/** How many of tenant_a's cards with `keyword` (and `status`) the server lists. */
async function countOnServer(keyword: string, status?: string): Promise<number> {
  const q = new URLSearchParams({ keyword, page: '1', page_size: '1', ...(status ? { status } : {}) })
  const r = await sandbox.request('GET', `/api/desktop/cards?${q}`, { token })
  expect(r.status).toBe(200)
  return r.body.total as number
}

for (const theme of ['light', 'dark'] as const) {
  test(`${theme}: Ctrl+K and the header's button open the palette, and Enter opens the view typed`, async () => {
    await openFromMenu(shell, '数据面板')
    await useTheme(shell, theme)
    await settleToasts(shell)
    // Key events as a keyboard makes them, with the focus on the page rather than in a field.
    await shell.eval(`((document.activeElement instanceof HTMLElement) && document.activeElement.blur(), 1)`)
    await shell.driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform()
    await paletteOpen()
    await typeAndFind('kmgl', '卡密管理')
    await animationsDone(shell, '.palette-overlay')
    await shell.screenshot(`screenshots/shell-palette-${theme}.png`)
    await enterGoesTo('卡密管理')

    await shell.click('button[aria-label="搜索（Ctrl+K）"]')
    await paletteOpen()
    await hideTooltips(shell)
    await typeAndFind('sjrz', '事件日志')
    await enterGoesTo('事件日志')
    expect(await errorToasts(shell)).toEqual([])
  })

  test(`${theme}: a filter of ${CARDS} cards over three pages is banned as a whole`, async () => {
    const prefix = `SHELL${theme.toUpperCase()}${Date.now().toString(36).toUpperCase()}-`
    const made = await sandbox.request('POST', '/api/desktop/cards/batch', {
      token,
      body: { software_id: 1, count: CARDS, duration_unit: 'day', duration_value: 30, prefix },
    })
    expect(made.status, JSON.stringify(made.body)).toBe(201)
    expect(await countOnServer(prefix)).toBe(CARDS)

    await openFromMenu(shell, '卡密管理')
    await useTheme(shell, theme)
    await shell.type('试试输入卡密、HWID 片段、IP、备注...', prefix)
    await shell.click('.content button', '查询')
    await shell.find('.content', `共 ${CARDS} 条`)
    await until('one page of the filter listed', async () =>
      (await shell.eval<string[]>(`[...document.querySelectorAll('.el-table__body .el-table__row')].map(r => r.textContent)`)).filter((t) => t.includes(prefix)).length === 20,
    )
    await shell.click('.card-table thead .el-checkbox')
    await shell.find('.batch-bar', '已选择本页 20 张')
    await shell.click('.batch-bar button', `选择全部 ${CARDS} 张筛选结果`)
    await shell.find('.batch-bar', `已选择全部 ${CARDS} 张筛选结果`)
    await shell.click('.batch-bar button', '封禁')

    const dialog = '.el-dialog.filter-run'
    await shell.find(dialog, `将封禁 ${CARDS} 张卡密`)
    expect(await (await shell.find(dialog)).getText()).toContain(`筛选条件：软件 全部 · 状态 全部 · 关键词 「${prefix}」`)
    // Nothing is sent before the confirmation, and the safe button has the focus.
    expect(await countOnServer(prefix, 'banned')).toBe(0)
    expect(await shell.eval(`document.activeElement?.textContent.trim()`)).toBe('取消')
    await animationsDone(shell, dialog)
    await shell.screenshot(`screenshots/shell-filter-ban-confirm-${theme}.png`)

    await shell.click(`${dialog} .el-dialog__footer button`, '确定')
    await shell.find(dialog, `已封禁 ${CARDS} 张`)
    expect(await (await shell.find(dialog)).getText()).not.toContain('失败')
    await shell.screenshot(`screenshots/shell-filter-ban-result-${theme}.png`)
    expect(await countOnServer(prefix, 'banned')).toBe(CARDS)
    await shell.click(`${dialog} .el-dialog__footer button`, '关闭')
    // The list was reloaded: the shown rows say so too.
    await until('the listed cards shown as banned', async () =>
      (await shell.eval<string[]>(`[...document.querySelectorAll('.el-table__body .el-table__row')].map(r => r.textContent)`)).every((t) => t.includes('已封禁')),
    )
    expect(await errorToasts(shell)).toEqual([])
  })
}
