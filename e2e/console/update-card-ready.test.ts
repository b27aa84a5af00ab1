// The update card once a download put off with "稍后提醒" is ready, at the smallest window the
// program allows, in both themes (written to e2e/screenshots/ for a person to look at). Its hint
// is the one sentence that tells the operator to save first: it is read at a glance on one line.
import { test, expect } from '../fixtures'
import { publishUpdate } from '../support/publish'
import { installFakeBridge } from '../support/fakeBridge'

test('the ready card at 900 × 600: its hint on one line, in both themes', async ({ page, sandbox, loginAs }) => {
  await page.setViewportSize({ width: 900, height: 600 })
  await publishUpdate(sandbox, { version: '5.3.0', notes: '1. 新增批量操作\n2. 修复已知问题，卡密列表在窄窗口里不再横向滚动，导出的文件名带上日期和实例名称以便区分' })
  await installFakeBridge(page, { version: '5.2.3', protect: true, download: { manual: true } })
  await loginAs(page, 'tenant_a')
  const card = page.locator('.update-card')
  await card.getByRole('button', { name: '一键升级' }).click()
  await card.getByRole('button', { name: '稍后提醒' }).click()
  await expect(card).toBeHidden()
  await page.evaluate(() => window.__fakeShell!.finish({ path: '/home/u/.local/share/com.vantory.desktop/updates/VantoryDesktop_setup_1.exe' }))
  await expect(card.locator('.status-line')).toHaveText('更新包已下载并校验，可以安装')
  const hint = card.locator('.hint-line')
  await expect(hint).toHaveText('点击一键升级将启动安装器，应用会自动退出。请先保存正在编辑的内容。')

  for (const theme of ['light', 'dark'] as const) {
    if ((await page.locator('html').getAttribute('data-theme')) !== theme) {
      await page.getByRole('button', { name: theme === 'dark' ? '切换深色' : '切换浅色' }).click()
    }
    await expect(page.locator('html')).toHaveAttribute('data-theme', theme)
    await page.mouse.move(0, 0)
    await expect(page.getByRole('tooltip')).toHaveCount(0)
    await expect(page.locator('.el-message')).toHaveCount(0)
    await card.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)))
    // The text's own boxes: one per line it is laid out on.
    const text = await hint.evaluate((p) => {
      const range = document.createRange()
      range.selectNodeContents(p)
      const rects = [...range.getClientRects()]
      return { lines: new Set(rects.map((r) => Math.round(r.top))).size, width: range.getBoundingClientRect().width }
    })
    expect(text.lines, `lines of the hint in the ${theme} theme`).toBe(1)
    // The card stays wholly inside the window, and only the hint sets its width: the notes' long
    // line wraps.
    const box = (await card.boundingBox())!
    expect(box.width).toBeLessThanOrEqual(text.width + 40)
    expect(box.x).toBeGreaterThanOrEqual(0)
    expect(box.x + box.width).toBeLessThanOrEqual(900)
    expect(box.y).toBeGreaterThanOrEqual(0)
    await page.screenshot({ path: `screenshots/update-card-ready-900x600-${theme}.png` })
  }
})
