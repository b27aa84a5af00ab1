import { test, expect, toastsShown } from '../fixtures'
import { installFakeBridge, shellCalls } from '../support/fakeBridge'

test('the sandbox guide renders with its time', async ({ page, loginAs }) => {
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '接入文档' }).click()
  await expect(page.locator('.docs-content h1').first()).toBeVisible()
  await expect(page.locator('.docs-updated')).toContainText('最后更新：')
})

test('a hostile guide keeps its text and runs nothing', async ({ page, loginAs }) => {
  const hostile =
    '<h1>接入指南</h1>' +
    '<script>window.__ran = "script"</script>' +
    '<p onmouseover="window.__ran = \'handler\'">第一段 <code>init()</code></p>' +
    '<img src="data:," onerror="window.__ran = \'onerror\'" alt="示意图">' +
    '<a id="bad" href="javascript:window.__ran = \'link\'">危险链接</a>' +
    '<svg><script>window.__ran = "svg"</script></svg>' +
    '<iframe src="javascript:parent.__ran = \'frame\'"></iframe>' +
    '<table><tr><th>参数</th></tr><tr><td>app_key</td></tr></table>'
  await page.route('**/api/desktop/docs/guide', (route) =>
    route.fulfill({ json: { html: hostile, updated_at: null } }),
  )
  const dialogs: string[] = []
  page.on('dialog', (d) => {
    dialogs.push(d.message())
    void d.dismiss()
  })
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '接入文档' }).click()

  const content = page.locator('.docs-content')
  await expect(content.locator('h1')).toHaveText('接入指南')
  await expect(content.locator('code')).toHaveText('init()')
  await expect(content.locator('th')).toHaveText('参数')
  await expect(content.locator('img')).toHaveAttribute('alt', '示意图')
  await expect(content).toContainText('危险链接')
  await expect(content.locator('script, iframe')).toHaveCount(0)
  expect(await content.evaluate((el) => [...el.querySelectorAll('*')].flatMap((n) => [...n.attributes].map((a) => a.name + '=' + a.value)).filter((a) => /^on|javascript:/i.test(a)))).toEqual([])
  await expect(page.locator('.docs-updated')).toHaveCount(0)

  await content.locator('p').hover()
  await content.getByText('危险链接').click()
  expect(await page.evaluate(() => (window as unknown as { __ran?: string }).__ran)).toBeUndefined()
  expect(dialogs).toEqual([])
})

test('a guide keeps no remote image, class, id or form control', async ({ page, loginAs }) => {
  const guide =
    '<h1 id="app" class="el-overlay">接入指南</h1>' +
    '<p data-testid="x">图示：<img src="https://tracker.example/pixel.png" alt="远程图"> ' +
    '<img src="data:image/png;base64,iVBORw0KGgo=" alt="内嵌图"> <img src="/img/logo.png" alt="本地图"></p>' +
    '<p>密码：<input type="password" placeholder="请再次输入密码"><button>确定</button>' +
    '<select><option>a</option></select><textarea>t</textarea></p>'
  await page.route('**/api/desktop/docs/guide', (route) => route.fulfill({ json: { html: guide, updated_at: null } }))
  const beacons: string[] = []
  page.on('request', (r) => {
    if (r.url().includes('tracker.example')) beacons.push(r.url())
  })
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '接入文档' }).click()
  const content = page.locator('.docs-content')
  await expect(content.locator('h1')).toHaveText('接入指南')
  expect(await content.evaluate((el) => [...el.querySelectorAll('[id], [class], [data-testid]')].length)).toBe(0)
  await expect(content.locator('input, button, select, textarea')).toHaveCount(0)
  await expect(content.locator('img')).toHaveCount(2)
  expect(await content.locator('img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('alt')))).toEqual(['内嵌图', '本地图'])
  await expect(content.locator('p').first()).toContainText('远程图')
  expect(beacons).toEqual([])
})

// Every form a picture can take holds the image rule: from the app origin or data: only.
// `keeps`: what stays of the row (`tag[attr]` selectors, in order); `text`: the row's text after.
const R = 'https://tracker.example/p.png'
const PNG = 'data:image/png;base64,iVBORw0KGgo='
const pictureRows: Array<[string, string, string[], string]> = [
  ['img srcset from elsewhere', `<img src="/img/logo.svg" srcset="${R} 2x" alt="替代图">`, [], '替代图'],
  ['img srcset, own and data:', `<img src="/img/logo.svg" srcset="/img/logo.svg 1x, ${PNG} 2x" alt="本地图">`, ['img[alt][src][srcset]'], ''],
  ['img srcset without spaces after its commas', `<img src="/img/logo.svg" srcset="/img/logo.svg 1x,${R} 2x" alt="紧凑">`, [], '紧凑'],
  ['picture with a foreign source', `<picture><source srcset="${R}"><img src="/img/logo.svg" alt="图"></picture>`, ['picture', 'img[alt][src]'], ''],
  ['picture with an own source', `<picture><source srcset="/img/logo.svg"><img src="/img/logo.svg" alt="图"></picture>`, ['picture', 'source[srcset]', 'img[alt][src]'], ''],
  ['video poster and src', `<video poster="${R}" src="${R}">视频回退</video>`, [], '视频回退'],
  ['video source and track', `<video><source src="${R}"><track src="${R}">视频回退</video>`, [], '视频回退'],
  ['audio src', `<audio src="${R}">音频回退</audio>`, [], '音频回退'],
  ['table and cell background', `<table background="${R}"><tr><td background="${R}">单元格</td></tr></table>`, ['table', 'tbody', 'tr', 'td'], '单元格'],
  ['any element background', `<div background="${R}">区块</div>`, ['div'], '区块'],
  ['svg image href and xlink:href', `<svg><image href="${R}"></image><image xlink:href="${R}"></image></svg>`, ['svg', 'image', 'image'], ''],
  ['svg feImage', `<svg><filter><feImage href="${R}"></feImage></filter></svg>`, ['svg', 'filter', 'feImage'], ''],
  ['svg url() references', `<svg><rect fill="url(${R}#p)" filter="url('${R}#f')" mask="url(#own)"></rect></svg>`, ['svg', 'rect[mask]'], ''],
  ['mathml mglyph', `<math><mglyph src="${R}"></mglyph></math>`, ['math', 'mglyph'], ''],
  ['an image-map area', `<img src="/img/logo.svg" usemap="#m" alt="图"><map name="m"><area href="/other" shape="rect" coords="0,0,9,9"></map>`, ['img[alt][src][usemap]', 'map[name]'], ''],
]

test('no picture from elsewhere in any form', async ({ page, loginAs }) => {
  const guide = '<h1>接入指南</h1>' + pictureRows.map(([, html]) => `<section>${html}</section>`).join('')
  await page.route('**/api/desktop/docs/guide', (route) => route.fulfill({ json: { html: guide, updated_at: null } }))
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '接入文档' }).click()
  const content = page.locator('.docs-content')
  await expect(content.locator('h1')).toHaveText('接入指南')
  const shown = await content.locator('section').evaluateAll((sections) =>
    sections.map((s) => ({
      keeps: [...s.querySelectorAll('*')].map((e) => e.localName + [...e.attributes].map((a) => `[${a.name}]`).sort().join('')),
      text: s.textContent ?? '',
      foreign: s.innerHTML.includes('tracker.example'),
    })),
  )
  expect(shown.map((r, i) => [pictureRows[i][0], r])).toEqual(
    pictureRows.map(([name, , keeps, text]) => [name, { keeps, text, foreign: false }]),
  )
})

test('a failed load shows the server text with 重试, and 重试 brings the guide back', async ({ page, sandbox, loginAs }) => {
  await sandbox.fault({ method: 'GET', path: '/api/desktop/docs/guide', status: 503, detail: '文档服务维护中', count: 1 })
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '接入文档' }).click()
  await expect(page.locator('.docs-error')).toContainText('文档服务维护中')
  // The failure is told in the view only: no toast, not even one that has gone again.
  expect(await toastsShown(page, 'error')).toEqual([])
  await page.getByRole('button', { name: '重试' }).click()
  await expect(page.locator('.docs-content h1').first()).toBeVisible()
})

test('the guide cannot take over the window: links open outside, anchors scroll inside, styles go', async ({ page, loginAs }) => {
  const filler = Array.from({ length: 60 }, (_, i) => `<p>第 ${i + 1} 段</p>`).join('')
  const guide =
    '<h1>接入指南</h1>' +
    '<p><a href="https://example.com/sdk">下载 SDK</a> <a href="HTTPS://example.com/API">接口</a> ' +
    '<a href="#params">参数说明</a> <a href="/other.html">相对地址</a></p>' +
    '<div style="position: fixed; inset: 0; background: red">遮罩</div>' +
    filler +
    '<h2 id="params">参数</h2>' +
    filler
  await page.route('**/api/desktop/docs/guide', (route) => route.fulfill({ json: { html: guide, updated_at: null } }))
  await installFakeBridge(page, { protect: true })
  await loginAs(page, 'tenant_a')
  await page.getByRole('navigation', { name: '主菜单' }).getByRole('link', { name: '接入文档' }).click()
  const content = page.locator('.docs-content')
  await expect(content.locator('h1')).toHaveText('接入指南')
  const url = page.url()

  await expect(content.getByText('遮罩')).not.toHaveAttribute('style', /.*/)
  await expect(content.getByText('相对地址')).not.toHaveAttribute('href', /.*/)

  await content.getByText('参数说明').click()
  // The guide's ids are gone; the anchor's name lives on in an attribute of the console's own.
  await expect(content.locator('#params')).toHaveCount(0)
  await expect(content.locator('h2', { hasText: '参数' })).toBeInViewport()
  expect(page.url()).toBe(url)

  await content.getByText('下载 SDK').click()
  await content.getByText('接口').click()
  await content.getByText('相对地址').click()
  await expect
    .poll(async () => (await shellCalls(page, 'open_url')).map((c) => c.args))
    .toEqual([{ url: 'https://example.com/sdk' }, { url: 'https://example.com/API' }])
  expect(page.url()).toBe(url)
  expect(page.context().pages()).toHaveLength(1)
})
