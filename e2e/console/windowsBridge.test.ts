// The Windows bridge against a page script: WebView2 copies whatever reaches
// window.chrome.webview's posting methods out of the page before the shell can measure it, so the
// bridge (registered before any page script) must leave no way to hand those methods a message
// the shell would refuse.
import { test, expect, type Page } from '@playwright/test'
import { installStandInWebView2, maxMessageLength, notText, tooLarge, windowsBridgeScript } from '../support/webview2'

const APP = 'https://vantory.localhost'
const VERSION = '5.2.3'

async function openApp(page: Page): Promise<void> {
  await page.route(`${APP}/**`, (route) => {
    const framed = new URL(route.request().url()).pathname === '/frame.html'
    return route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: framed ? '<!doctype html><p>frame</p>' : '<!doctype html><title>app</title><iframe src="/frame.html"></iframe>',
    })
  })
  await installStandInWebView2(page, VERSION)
  await page.addInitScript({ content: windowsBridgeScript('launch-key-1') })
  await page.goto(`${APP}/index.html`)
  await expect(page.frameLocator('iframe').locator('p')).toHaveText('frame')
}

test('no page script gets an oversized or broken message to the runtime, and the bridge still calls', async ({ page }) => {
  await openApp(page)
  expect(await page.evaluate(() => window.__VANTORY_SHELL__!.invoke('get_app_version'))).toBe(VERSION)

  // What a page script tries, in order; each entry: the error it met, or "ok".
  const outcomes = await page.evaluate((bound) => {
    const webview = (window as unknown as { chrome: { webview: Record<string, (...a: unknown[]) => unknown> } }).chrome
      .webview
    const own = Object.getPrototypeOf(webview)
    const base = Object.getPrototypeOf(own)
    const huge = 'x'.repeat(bound + 1)
    const attempt = (fn: () => unknown) => {
      try {
        const r = fn()
        return r === false ? 'refused' : 'ok'
      } catch (e) {
        return (e as Error).message
      }
    }
    const replacement = function () {}
    return {
      direct: attempt(() => webview.postMessage(huge)),
      withObjects: attempt(() => webview.postMessageWithAdditionalObjects(huge, [])),
      prototype: attempt(() => own.postMessage.call(webview, huge)),
      baseWithObjects: attempt(() => base.postMessageWithAdditionalObjects.call(webview, huge, [])),
      loneSurrogate: attempt(() => webview.postMessage('[1,{"cmd":"get_app_version","x":"\ud800"}]')),
      trailingSurrogate: attempt(() => own.postMessage.call(webview, '[2,{"x":"a\udc00"}]')),
      notAString: attempt(() => webview.postMessage({ cmd: 'get_app_version' })),
      // Uncovering or replacing the guard, on the object and where the method lives.
      reassign: attempt(() => Reflect.set(webview, 'postMessage', replacement)),
      reassignPrototype: attempt(() => Reflect.set(own, 'postMessage', replacement)),
      remove: attempt(() => Reflect.deleteProperty(webview, 'postMessage')),
      removePrototype: attempt(() => Reflect.deleteProperty(base, 'postMessageWithAdditionalObjects')),
      define: attempt(() => Object.defineProperty(webview, 'postMessage', { get: () => replacement })),
      definePrototype: attempt(() => Object.defineProperty(own, 'postMessage', { value: replacement })),
      // ... and posting again after all that.
      directAgain: attempt(() => webview.postMessage(huge)),
      prototypeAgain: attempt(() => own.postMessage.call(webview, huge)),
      // A page's own small message still reaches the runtime (the shell refuses it: no key).
      small: attempt(() => webview.postMessage('[3,{"cmd":"get_app_version"}]')),
    }
  }, maxMessageLength)

  expect(outcomes).toEqual({
    direct: tooLarge,
    withObjects: tooLarge,
    prototype: tooLarge,
    baseWithObjects: tooLarge,
    loneSurrogate: notText,
    trailingSurrogate: notText,
    notAString: notText,
    reassign: 'refused',
    reassignPrototype: 'refused',
    remove: 'refused',
    removePrototype: 'refused',
    define: expect.stringContaining('Cannot redefine property: postMessage'),
    definePrototype: expect.stringContaining('Cannot redefine property: postMessage'),
    directAgain: tooLarge,
    prototypeAgain: tooLarge,
    small: 'ok',
  })

  // A frame has the runtime's object too, guarded as well.
  const frame = page.frames().find((f) => f.url().endsWith('/frame.html'))!
  const fromFrame = await frame.evaluate((bound) => {
    const webview = (window as unknown as { chrome: { webview: { postMessage(m: unknown): void } } }).chrome.webview
    try {
      Object.getPrototypeOf(webview).postMessage.call(webview, 'x'.repeat(bound + 1))
      return 'ok'
    } catch (e) {
      return (e as Error).message
    }
  }, maxMessageLength)
  expect(fromFrame).toBe(tooLarge)
  expect(await frame.evaluate(() => window.__webviewDelivered!())).toEqual([])

  // The console's calls still go through the runtime's own method.
  expect(await page.evaluate(() => window.__VANTORY_SHELL__!.invoke('get_app_version'))).toBe(VERSION)
  const delivered = await page.evaluate(() => window.__webviewDelivered!())
  expect(delivered.map((d) => [d.method, d.head.replace(/"key":"[^"]*"/, '"key":…')])).toEqual([
    ['postMessage', '[1,{"key":…,"cmd":"get_app_version","args":{}}]'],
    ['postMessage', '[3,{"cmd":"get_app_version"}]'],
    ['postMessage', '[2,{"key":…,"cmd":"get_app_version","args":{}}]'],
  ])
})
