// Operator actions on the console inside the real shell window, and the checks of what a view
// looks like once it has loaded.
import { execFileSync } from 'node:child_process'
import type { WebElement } from 'selenium-webdriver'
import { DEMO_PASSWORD } from './sandbox'
import { until, type Shell } from './shell'

export const BUSINESS = ['数据面板', '实例管理', '文件下发', '卡密管理', '云变量', '公告管理', '我的黑名单', '子账号', '事件日志', '接入文档']
export const OPS = ['租户管理', '设备黑名单', '系统监控', '云更新推送', '全局日志', '系统设置']

/** Signs in on the login view and waits for the layout with the dashboard. */
export async function signIn(shell: Shell, username: string, password = DEMO_PASSWORD): Promise<void> {
  await shell.waitForHash(/^#\/login$/)
  await shell.type('输入用户名', username)
  await shell.type('输入密码', password)
  await shell.click('button', '登 录')
  await shell.waitForHash(/^#\/admin\/dashboard$/)
  await shell.find('.layout .sidebar')
}

export async function signOut(shell: Shell): Promise<void> {
  await shell.click('.logout-btn')
  await shell.waitForHash(/^#\/login$/)
}

export async function menuLabels(shell: Shell): Promise<string[]> {
  return shell.eval(`[...document.querySelectorAll('nav.menu .menu-item .menu-label')].map(e => e.textContent.trim())`)
}

/** The texts of the error toasts shown since the program started, gone ones included. */
export async function errorToasts(shell: Shell): Promise<string[]> {
  return (await shell.toastsShown('error')).map((t) => t.text)
}

/** Opens a view from the menu and waits until it has loaded: breadcrumb, no busy overlay, no skeleton. */
export async function openFromMenu(shell: Shell, label: string): Promise<void> {
  const item = await shell.driver.executeScript<WebElement | null>(
    `return [...document.querySelectorAll('nav.menu .menu-item')].find(e => e.querySelector('.menu-label')?.textContent.trim() === arguments[0]) ?? null`,
    label,
  )
  if (!item) throw new Error(`no menu item "${label}"`)
  // The menu scrolls by itself when it is taller than the window. The view shown now is marked,
  // so that its leaving can be told from the next one's arrival.
  await shell.driver.executeScript(
    `arguments[0].scrollIntoView({ block: 'nearest' }); if (!arguments[0].classList.contains('is-active')) document.querySelectorAll('.content .view-host').forEach(h => h.dataset.e2eLeaving = '1')`,
    item,
  )
  // A dialog closed just before is still fading out over the layout and would take the click, as
  // an operator's would be; wait for it to go, as an operator does.
  await until('no dialog over the layout', () =>
    shell.eval<boolean>(`![...document.querySelectorAll('.el-overlay')].some(o => getComputedStyle(o).display !== 'none')`),
  )
  await item.click()
  await until(`"${label}" loaded`, () =>
    shell.eval<boolean>(`(() => {
      if (document.querySelector('.crumb-current')?.textContent.trim() !== ${JSON.stringify(label)}) return false
      // The old view has left and the new one has fully entered.
      const hosts = document.querySelectorAll('.content .view-host')
      if (hosts.length !== 1 || hosts[0].dataset.e2eLeaving || getComputedStyle(hosts[0]).opacity !== '1' || !hosts[0].children.length) return false
      if (hosts[0].getAnimations({ subtree: false }).some(a => a.playState === 'running')) return false
      const busy = [...document.querySelectorAll('.content .el-loading-mask, .content .el-skeleton, .content .is-loading')]
        .some(e => e.getBoundingClientRect().width > 0 && getComputedStyle(e).display !== 'none')
      return !busy
    })()`),
  )
  // The route's enter transition and first paint of charts.
  await animationsDone(shell, '.content', 1500)
}

/**
 * Waits (briefly) until what `css` holds has stopped moving: an opening dialog's slide, a route's
 * enter transition. One that keeps animating (a spinner) is no fault and does not hold the wait.
 */
export async function animationsDone(shell: Shell, css: string, ms = 3000): Promise<void> {
  await until(`animations done in ${css}`, () =>
    shell.eval<boolean>(
      `[...document.querySelectorAll(${JSON.stringify(css)})].every(el => el.getAnimations({ subtree: true }).every(a => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity))`,
    ), ms).catch(() => undefined)
}

/** Switches to `theme` with the top bar's button, unless it is the one shown (the data folder keeps the last choice). */
export async function useTheme(shell: Shell, theme: 'light' | 'dark'): Promise<void> {
  if ((await shell.eval('document.documentElement.dataset.theme')) !== theme) {
    await shell.click(`button[aria-label="${theme === 'dark' ? '切换深色' : '切换浅色'}"]`)
    // Off the button, to the empty middle of the top bar: its hover look stays out of the pictures.
    // Two spots: the driver keeps its own idea of where its pointer is (a click on an element does
    // not change it), and a move to where it thinks the pointer already is sends nothing.
    await shell.driver.actions().move({ x: 600, y: 20 }).move({ x: 601, y: 21 }).perform()
    await hideTooltips(shell)
    // Colours fade into the new theme, the button's hover look out of it.
    await animationsDone(shell, 'body')
  }
  await until(`the ${theme} theme`, async () => (await shell.eval('document.documentElement.dataset.theme')) === theme, 5000)
}

/**
 * The pointer stays where the last click left it, and the synthetic pointer of automation does
 * not leave an element by moving elsewhere: tell the top bar's tooltips it left, so that they do
 * not stay in the pictures.
 */
export async function hideTooltips(shell: Shell): Promise<void> {
  await shell.eval(`(document.querySelectorAll('.topbar .actions *').forEach(e => {
    e.dispatchEvent(new MouseEvent('mouseleave', { bubbles: false }))
    e.dispatchEvent(new MouseEvent('mouseout', { bubbles: true }))
  }), 1)`)
  await until('tooltips hidden', async () =>
    shell.eval<boolean>(`[...document.querySelectorAll('.el-popper')].every(p => getComputedStyle(p).display === 'none' || p.getAttribute('aria-hidden') === 'true')`), 3000,
  ).catch(() => undefined)
}

/** Waits (briefly) for toasts to go, so that they do not cover a screenshot. */
export async function settleToasts(shell: Shell): Promise<void> {
  await until('toasts gone', async () => (await shell.eval<number>(`document.querySelectorAll('.el-message').length`)) === 0, 8000).catch(
    () => undefined,
  )
}

export interface LayoutProblem {
  what: string
  where: string
}

/**
 * What a person would call broken in the shown view: the window or the content area scrolling
 * sideways, text cut off by its own box without an ellipsis, and (in the dark theme) light
 * panels or dark text that did not follow the theme.
 */
export async function layoutProblems(shell: Shell, theme: 'light' | 'dark'): Promise<LayoutProblem[]> {
  return shell.eval(`(() => {
    const theme = ${JSON.stringify(theme)}
    const out = []
    const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      [...e.classList].slice(0, 3).map(c => '.' + c).join('') + ' "' + (e.textContent || '').trim().slice(0, 30) + '"'
    const doc = document.documentElement
    if (doc.scrollWidth > innerWidth + 1) out.push({ what: 'window scrolls sideways (' + doc.scrollWidth + 'px)', where: 'html' })
    const content = document.querySelector('.content')
    if (content && content.scrollWidth > content.clientWidth + 1)
      out.push({ what: 'content area scrolls sideways (' + content.scrollWidth + ' > ' + content.clientWidth + ')', where: '.content' })
    const rgb = (c) => { const m = c.match(/rgba?\\(([^)]+)\\)/); if (!m) return null; const p = m[1].split(/[ ,\\/]+/).filter(Boolean).map(Number); return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 } }
    const lum = (c) => (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255
    const host = document.querySelector('.content .view-host') || document.body
    for (const e of host.querySelectorAll('*')) {
      const r = e.getBoundingClientRect()
      if (r.width < 2 || r.height < 2) continue
      const cs = getComputedStyle(e)
      if (cs.visibility === 'hidden' || cs.display === 'none' || Number(cs.opacity) === 0) continue
      if (theme === 'dark') {
        const bg = rgb(cs.backgroundColor)
        if (bg && bg.a > 0.5 && lum(bg) > 0.8 && !['IMG', 'CANVAS', 'svg'].includes(e.tagName) && !e.matches('.el-switch__action'))
          out.push({ what: 'light background ' + cs.backgroundColor + ' in the dark theme', where: name(e) })
        const own = [...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())
        const fg = rgb(cs.color)
        if (own && fg && fg.a > 0.5 && lum(fg) < 0.25)
          out.push({ what: 'dark text ' + cs.color + ' in the dark theme', where: name(e) })
      }
      // Text clipped by its own box without an ellipsis (inputs and scrolling boxes excluded).
      const own = [...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())
      if (own && cs.overflowX === 'hidden' && cs.textOverflow !== 'ellipsis' && e.scrollWidth > e.clientWidth + 2 && !e.closest('.el-table__body-wrapper, .el-select, .el-input'))
        out.push({ what: 'text cut off (' + e.scrollWidth + ' > ' + e.clientWidth + ')', where: name(e) })
    }
    return out
  })()`)
}

/**
 * The display's own pointer, moved with xdotool: unlike automation's synthetic one it leaves an
 * element when it moves elsewhere, so the page sees what a person's mouse makes it see. Each move
 * returns once the page has had its mousemove at that spot.
 */
export async function realPointer(shell: Shell) {
  await shell.eval(`(window.__pointerAt = null, document.addEventListener('mousemove', (e) => (window.__pointerAt = [e.clientX, e.clientY]), true), 1)`)
  const xdotool = (...args: string[]) => execFileSync('xdotool', args, { encoding: 'utf8' })
  const at = () => shell.eval<[number, number] | null>('window.__pointerAt')
  // Where the window's content starts on the screen: move and read where the page saw it. The
  // spot differs from where the pointer is, as a move that goes nowhere makes no event.
  const now = xdotool('getmouselocation', '--shell')
  const [sx, sy] = /^X=600$/m.test(now) && /^Y=450$/m.test(now) ? [601, 451] : [600, 450]
  xdotool('mousemove', String(sx), String(sy))
  const [cx, cy] = await until('the first mousemove', at, 10000)
  const dx = sx - cx
  const dy = sy - cy
  const moveTo = async (x: number, y: number) => {
    const [tx, ty] = [Math.round(x), Math.round(y)]
    xdotool('mousemove', String(tx + dx), String(ty + dy))
    await until(`the pointer at ${tx},${ty}`, async () => {
      const p = await at()
      return p !== null && p[0] === tx && p[1] === ty
    }, 10000)
  }
  return {
    moveTo,
    /** To the centre of the first element matching `css`. */
    async moveOnto(css: string) {
      const [x, y] = await shell.eval<[number, number]>(
        `(() => { const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2] })()`,
      )
      await moveTo(x, y)
    },
    click() {
      xdotool('click', '1')
    },
  }
}
