// The Windows shell's page side in plain Chromium: the real bridge (src/lib/bridge.js) with its
// configuration filled in as the Windows shell fills it (bridge_script in src/lib/shell.cpp, the
// bounds and texts from src/lib/shell.h), over a stand-in for WebView2's window.chrome.webview.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import type { Page } from '@playwright/test'
import { repoRoot } from './paths'

const shellHeader = readFileSync(path.join(repoRoot, 'src', 'lib', 'shell.h'), 'utf8')

function constant(name: string): string {
  const m = new RegExp(`inline constexpr [^=]*\\b${name} = ([^;]+);`).exec(shellHeader)
  if (!m) throw new Error(`no ${name} in src/lib/shell.h`)
  return m[1].trim()
}

/** The longest message the shell takes, in UTF-16 code units (a product such as 272u * 1024 * 1024). */
export const maxMessageLength = constant('max_bridge_message_length')
  .split('*')
  .map((f) => Number.parseInt(f.trim(), 10))
  .reduce((a, b) => a * b, 1)
/** The shell's refusals, exact. */
export const tooLarge: string = JSON.parse(constant('bridge_message_too_large'))
export const notText: string = JSON.parse(constant('bridge_message_not_text'))

/** The bridge as the Windows shell registers it: no relay channel, the configuration as ASCII JSON. */
export function windowsBridgeScript(key: string, serverUrl: string | null = null): string {
  const config = { key, serverUrl, channel: null, maxMessageLength, tooLarge, notText }
  const json = JSON.stringify(config).replace(/[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'))
  const template = readFileSync(path.join(repoRoot, 'src', 'lib', 'bridge.js'), 'utf8')
  if (!template.includes('__VANTORY_BRIDGE_CONFIG__')) throw new Error('the bridge script has no configuration slot')
  return template.replace('__VANTORY_BRIDGE_CONFIG__', () => json)
}

/** What reached the stand-in runtime's own posting methods. */
export interface Delivered {
  method: 'postMessage' | 'postMessageWithAdditionalObjects'
  /** the message's length, -1 for one that is not a string */
  length: number
  /** its first 200 characters */
  head: string
}

declare global {
  interface Window {
    __webviewDelivered?: () => Delivered[]
  }
}

/**
 * window.chrome.webview in every frame, before any other script, with WebView2's posting methods
 * on its prototype chain (postMessage on the object's prototype, postMessageWithAdditionalObjects
 * one further up). Each records what reaches it; postMessage answers the bridge's call of
 * get_app_version with `version`, as the shell would, as a web message.
 */
export async function installStandInWebView2(page: Page, version: string): Promise<void> {
  await page.addInitScript((answer: string) => {
    const delivered: Delivered[] = []
    const record = (method: Delivered['method'], message: unknown) =>
      delivered.push({
        method,
        length: typeof message === 'string' ? message.length : -1,
        head: typeof message === 'string' ? message.slice(0, 200) : typeof message,
      })
    const dispatch = EventTarget.prototype.dispatchEvent
    class WebViewBase extends EventTarget {
      postMessageWithAdditionalObjects(message: unknown, _objects: unknown) {
        record('postMessageWithAdditionalObjects', message)
      }
    }
    class WebView extends WebViewBase {
      postMessage(message: unknown) {
        record('postMessage', message)
        if (typeof message !== 'string' || message.length > 4096) return
        let call: unknown
        try {
          call = JSON.parse(message)
        } catch {
          return
        }
        if (!Array.isArray(call) || (call[1] as { cmd?: string } | null)?.cmd !== 'get_app_version') return
        setTimeout(() => dispatch.call(this, new MessageEvent('message', { data: [call[0], { ok: true, value: answer }] })))
      }
    }
    const w = window as unknown as { chrome?: Record<string, unknown> }
    if (!w.chrome) w.chrome = {}
    w.chrome.webview = new WebView()
    Object.defineProperty(window, '__webviewDelivered', { value: () => delivered.map((d) => ({ ...d })) })
  }, version)
}
