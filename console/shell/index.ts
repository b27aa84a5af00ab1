// The one module that talks to the native shell. Everything else in the console goes through
// these functions, so that a console opened in a plain browser (no bridge) behaves as if every
// command had been refused.
import type { DownloadProgress } from '../api/types'

export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void>
}

declare global {
  interface Window {
    __VANTORY_SHELL__?: ShellBridge
  }
}

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VANTORY_SHELL__
}

/** True when the console runs inside the shell. */
export function hasShell(): boolean {
  return bridge() !== undefined
}

/**
 * How this program gets a new version: its own installer ('installer'), or, when it was installed
 * from the system's package (the .deb), the system's package manager ('package'), which it must not
 * go behind. A shell that does not answer (a plain browser) counts as 'installer'.
 */
export async function updateMode(): Promise<'installer' | 'package'> {
  try {
    return (await invoke<string>('get_update_mode')) === 'package' ? 'package' : 'installer'
  } catch {
    return 'installer'
  }
}

/** Calls a shell command; rejects with one string, as the shell does. */
export async function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge()
  if (!b) throw `命令不可用：${name}`
  try {
    return (await b.invoke(name, args ?? {})) as T
  } catch (e) {
    throw typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)
  }
}

/** Registers a handler for a shell event and resolves to its removal. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const b = bridge()
  if (!b) throw `事件不可用：${event}`
  return b.listen(event, (e) => handler(e?.payload as T))
}

/**
 * Downloads an installer through the shell while passing `update://progress` payloads on;
 * resolves to the installer's path. The listener is removed whatever the outcome.
 */
export async function download(
  url: string,
  onProgress: (p: DownloadProgress) => void,
  expectedSha256?: string | null,
): Promise<string> {
  let unlisten: (() => void) | undefined
  try {
    unlisten = await listen<DownloadProgress>('update://progress', (p) => onProgress(p ?? ({} as DownloadProgress)))
  } catch {
    // Without progress the download still works; the bar just stays where it is.
  }
  try {
    return await invoke<string>('download_update', { url, expectedSha256: expectedSha256 ? expectedSha256 : null })
  } finally {
    try {
      unlisten?.()
    } catch {
      /* a listener that is already gone needs no removal */
    }
  }
}

/** Starts the downloaded installer; the shell ends the program shortly after. */
export async function install(path: string): Promise<void> {
  await invoke('install_update', { path })
}

/** Opens an address in the default browser, or in a new window when the shell refuses. */
export async function openExternal(url: string): Promise<void> {
  try {
    await invoke('open_url', { url })
  } catch {
    window.open(url, '_blank')
  }
}

/**
 * Writes a text to a file the operator picks in the desktop's save dialog (the page only suggests
 * a name): `content` itself, or a file built in the shell part by part (`beginTextFile`), which
 * this uses up. Resolves to the saved path, or null when the operator cancelled.
 */
export async function saveTextFile(suggestedName: string, content: string | ShellTextFile): Promise<string | null> {
  const source = typeof content === 'string' ? { content } : { file: content.handle }
  const path = await invoke<string | null>('save_text_file', { suggestedName, ...source })
  return typeof path === 'string' ? path : null
}

/**
 * A text kept in the shell while it is built, so that a large export is neither held whole in
 * the page nor sent in one bridge message (a message has a size bound). Parts are cut below
 * TEXT_PART_CHARS, never inside a surrogate pair.
 */
export interface ShellTextFile {
  readonly handle: string
  /** Adds `text` at the end, in as many messages as it needs. */
  append(text: string): Promise<void>
  /** Drops the text; harmless when it is already saved or dropped. */
  discard(): Promise<void>
}

/** Characters a part carries at most: far below the bridge's bound even as escaped JSON. */
export const TEXT_PART_CHARS = 1 << 17

export async function beginTextFile(): Promise<ShellTextFile> {
  const handle = await invoke<string>('begin_text_file')
  return {
    handle,
    async append(text: string): Promise<void> {
      for (let at = 0; at < text.length; ) {
        let end = Math.min(text.length, at + TEXT_PART_CHARS)
        const last = text.charCodeAt(end - 1)
        if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--
        await invoke('append_text_file', { file: handle, content: text.slice(at, end) })
        at = end
      }
    },
    async discard(): Promise<void> {
      await invoke('discard_text_file', { file: handle }).catch(() => undefined)
    },
  }
}

/** Shows a file this launch saved in the desktop's file manager. */
export async function openFolder(path: string): Promise<void> {
  await invoke('open_folder', { path })
}
