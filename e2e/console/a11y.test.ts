// An accessibility audit (axe-core) of the login view and of every view of the menu, in the light
// and the dark theme. No critical or serious finding passes, with one exception: text contrast
// where both colours are the theme's own tokens (or a translucent token laid over one), since the
// palette is fixed by the product's design. Those are written to test-results/a11y-contrast.txt
// with their ratios so that a person can see what the palette costs.
import fs from 'node:fs'
import path from 'node:path'
import AxeBuilder from '@axe-core/playwright'
import type { Page } from '@playwright/test'
import { test, expect, DEMO_PASSWORD } from '../fixtures'

test.describe.configure({ mode: 'serial', timeout: 300000 })

const VIEWS = [
  '数据面板', '实例管理', '文件下发', '卡密管理', '云变量', '公告管理', '我的黑名单', '子账号', '事件日志', '接入文档',
  '租户管理', '设备黑名单', '系统监控', '云更新推送', '全局日志', '系统设置',
]

const TOKENS = [
  'brand', 'brand-hover', 'brand-soft', 'success', 'success-soft', 'warning', 'warning-soft', 'danger', 'danger-soft',
  'info', 'info-soft', 'bg-base', 'bg-elevated', 'bg-sidebar', 'bg-sidebar-hover', 'bg-sidebar-active', 'bg-header',
  'bg-hover', 'border-base', 'border-strong', 'text-primary', 'text-secondary', 'text-tertiary', 'text-inverse',
  'text-sidebar', 'text-sidebar-muted', 'text-sidebar-active',
]

type Rgba = [number, number, number, number]

// Colours that the product fixes whatever the theme: the platform overview's and the monitor's
// tags, text on the same colour at about 12 % opacity.
const FIXED: [string, Rgba][] = [
  ['fixed success #10b981', [16, 185, 129, 1]],
  ['fixed info #6366f1', [99, 102, 241, 1]],
  ['fixed warning #f59e0b', [245, 158, 11, 1]],
  ['fixed danger #ef4444', [239, 68, 68, 1]],
]

function parseColour(text: string): Rgba | null {
  const t = text.trim().toLowerCase()
  let m = /^#([0-9a-f]{6})$/.exec(t)
  if (m) return [parseInt(m[1].slice(0, 2), 16), parseInt(m[1].slice(2, 4), 16), parseInt(m[1].slice(4, 6), 16), 1]
  m = /^rgba?\(([^)]*)\)$/.exec(t)
  if (!m) return null
  const p = m[1].split(',').map((s) => Number(s.trim()))
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1]
}

const hex = (c: Rgba) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')

function over(top: Rgba, under: Rgba): Rgba {
  const a = top[3]
  return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1) as Rgba
}

/** Every opaque colour the theme's tokens can paint: each token, and each translucent one over each opaque one. */
async function tokenColours(page: Page): Promise<Map<string, string>> {
  // The browser resolves each token (whatever notation the style sheet used) to rgb()/rgba().
  const values = await page.evaluate((names) => {
    const probe = document.createElement('span')
    document.body.appendChild(probe)
    const out = names.map((n) => {
      probe.style.color = `var(--${n})`
      return [n, getComputedStyle(probe).color] as const
    })
    probe.remove()
    return out
  }, TOKENS)
  const parsed: [string, Rgba][] = []
  for (const [n, v] of values) {
    const c = parseColour(v)
    if (c) parsed.push([`--${n}`, c])
  }
  for (const [n, c] of FIXED) parsed.push([n, c], [`${n} at 12 %`, [c[0], c[1], c[2], 0.12]])
  const out = new Map<string, string>()
  const opaque = parsed.filter(([, c]) => c[3] === 1)
  for (const [n, c] of opaque) if (!out.has(hex(c))) out.set(hex(c), n)
  // A tinted box may sit inside another tinted box: two layers deep.
  const translucent = parsed.filter(([, c]) => c[3] < 1)
  const layered: [string, Rgba][] = []
  for (const [n, c] of translucent)
    for (const [u, base] of opaque) layered.push([`${n} over ${u}`, over(c, base)])
  for (const [n, c] of translucent) for (const [u, base] of [...layered]) layered.push([`${n} over ${u}`, over(c, base)])
  for (const [n, c] of layered) if (!out.has(hex(c))) out.set(hex(c), n)
  return out
}

// Milder rules that still matter here: every view has its title as the page's heading, headings
// do not skip levels, and nothing lies outside the page's landmarks.
const NAMED = new Set(['page-has-heading-one', 'heading-order', 'region', 'landmark-one-main', 'landmark-unique'])

interface Finding {
  view: string
  rule: string
  impact: string | null | undefined
  target: string
  detail: string
}

async function audit(page: Page, view: string, theme: string, tokens: Map<string, string>, palette: Set<string>): Promise<Finding[]> {
  const result = await new AxeBuilder({ page }).analyze()
  const findings: Finding[] = []
  for (const v of result.violations) {
    if (v.impact !== 'critical' && v.impact !== 'serious' && !NAMED.has(v.id)) continue
    for (const node of v.nodes) {
      const target = node.target.join(' ')
      if (v.id === 'color-contrast') {
        const data = (node.any[0]?.data ?? {}) as { fgColor?: string; bgColor?: string; contrastRatio?: number }
        const fg = data.fgColor ? tokens.get(data.fgColor.toLowerCase()) : undefined
        const bg = data.bgColor ? tokens.get(data.bgColor.toLowerCase()) : undefined
        if (fg && bg) {
          palette.add(`${theme}\t${fg} (${data.fgColor}) on ${bg} (${data.bgColor})\t${data.contrastRatio}:1`)
          continue
        }
        findings.push({ view, rule: v.id, impact: v.impact, target, detail: `${data.fgColor} on ${data.bgColor} = ${data.contrastRatio}:1` })
        continue
      }
      findings.push({ view, rule: v.id, impact: v.impact, target, detail: node.failureSummary?.split('\n').slice(0, 2).join(' ') ?? '' })
    }
  }
  return findings
}

async function openView(page: Page, label: string): Promise<void> {
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: label, exact: true }).click()
  await expect(page.locator('.crumb-current')).toHaveText(label)
  await expect(page.locator('.content .el-loading-mask:visible, .content .el-skeleton')).toHaveCount(0)
  // The view's enter transition: axe reads colours, which are mixed while it fades in.
  // One host, at full opacity, and nothing else fading (a loading mask on its way out): between
  // the old view's leaving and the new one's mounting there is no host at all, which an every()
  // alone took for done; a CI run then audited the monitor's texts half faded in. A spinner runs
  // for ever and mixes no colour.
  await page.waitForFunction(() => {
    const hosts = [...document.querySelectorAll('.content .view-host')]
    return (
      hosts.length === 1 &&
      getComputedStyle(hosts[0]).opacity === '1' &&
      document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity)
    )
  })
}

const palette = new Set<string>()

test.afterAll(() => {
  if (!palette.size) return
  const file = path.join(test.info().project.outputDir, 'a11y-contrast.txt')
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, [...palette].sort().join('\n') + '\n')
})

for (const theme of ['light', 'dark'] as const) {
  test(`every view passes the audit in the ${theme} theme`, async ({ page, openConsole, loginAs }) => {
    await page.addInitScript((t) => localStorage.setItem('vantory_theme', t), theme)
    await openConsole(page, '#/login')
    await expect(page.locator('html')).toHaveAttribute('data-theme', theme)
    const tokens = await tokenColours(page)
    const findings = await audit(page, '登录', theme, tokens, palette)

    await loginAs(page, 'superadmin')
    for (const label of VIEWS) {
      await openView(page, label)
      findings.push(...(await audit(page, label, theme, tokens, palette)))
    }
    expect(findings, findings.map((f) => `${f.view} ${f.rule} ${f.target}: ${f.detail}`).join('\n')).toEqual([])
  })
}

/** What has the keyboard's focus, and whether a person can see it (a ring, an outline or a shadow). */
async function focused(page: Page): Promise<{ name: string; visible: boolean }> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    if (!el || el === document.body) return { name: '', visible: false }
    const ring = (e: Element) => {
      const s = getComputedStyle(e)
      return (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none'
    }
    // Toolkit inputs draw their ring on the wrapper around the native field.
    const wrapper = el.closest('.el-input__wrapper, .el-select__wrapper, .field-frame')
    const name = (el.getAttribute('aria-label') || el.textContent || (el as HTMLInputElement).placeholder || el.tagName).trim().slice(0, 30)
    return { name, visible: ring(el) || (wrapper !== null && ring(wrapper)) }
  })
}

test('the keyboard alone signs in and opens a view, and every focus is visible', async ({ page, openConsole }) => {
  await openConsole(page, '#/login')
  const seen: { name: string; visible: boolean }[] = []
  const tabTo = async (want: (name: string) => boolean, limit = 80) => {
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press('Tab')
      const f = await focused(page)
      seen.push(f)
      if (want(f.name)) return
    }
    throw new Error(`the keyboard never reached it; focus went through: ${seen.map((s) => s.name).join(' | ')}`)
  }
  // The view opens with the user name focused: typing starts at once.
  await expect(page.getByPlaceholder('输入用户名')).toBeFocused()
  seen.push(await focused(page))
  await page.keyboard.type('tenant_a')
  await tabTo((n) => n === '输入密码')
  await page.keyboard.type(DEMO_PASSWORD)
  await page.keyboard.press('Enter')
  await expect(page).toHaveURL(/#\/admin\/dashboard$/)
  await expect(page.locator('.layout .sidebar')).toBeVisible()

  await tabTo((n) => n === '卡密管理')
  await page.keyboard.press('Enter')
  await expect(page.locator('.crumb-current')).toHaveText('卡密管理')
  // The view's own controls follow: its filter and its first action.
  await tabTo((n) => n === '软件')
  await tabTo((n) => n === '查询')
  expect(seen.filter((s) => !s.visible).map((s) => s.name)).toEqual([])
})
