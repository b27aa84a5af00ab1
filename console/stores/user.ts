import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { apiClient } from '../api/client'
import type { LoginResponse, Permission, Role } from '../api/types'
import { invoke } from '../shell'
import { errorText } from '../utils/errorText'
import { readJsonSetting, readSetting, removeSetting, writeSetting } from './settings'

export const TOKEN_KEY = 'vantory_token'
export const USERNAME_KEY = 'vantory_username'
export const USER_ID_KEY = 'vantory_user_id'
export const ROLE_KEY = 'vantory_role'
export const PARENT_ID_KEY = 'vantory_parent_id'
export const PERMISSIONS_KEY = 'vantory_permissions'
const SESSION_KEYS = [TOKEN_KEY, USERNAME_KEY, USER_ID_KEY, ROLE_KEY, PARENT_ID_KEY, PERMISSIONS_KEY]

/**
 * The shell marks every protected text with this prefix (followed by a format version), so that a
 * token written in the clear can be told apart from a protected one that no longer unprotects
 * (another user or machine).
 */
export const PROTECTED_PREFIX = 'vantory-protected:'

/** Role levels; any text outside the three counts as level 0. */
export function roleLevel(role: string | undefined | null): number {
  if (role === 'superadmin') return 2
  if (role === 'admin') return 1
  return 0
}

/** How a role is shown to the operator. */
export function roleLabel(role: string): string {
  if (role === 'superadmin') return '超级管理员'
  if (role === 'admin') return '主账号'
  if (role === 'sub_account') return '子账号'
  return '用户'
}

async function protectToken(token: string): Promise<string> {
  const p = await invoke<unknown>('protect_text', { text: token })
  // Anything without the mark would be read back as a clear token at the next start.
  if (typeof p !== 'string' || !p.startsWith(PROTECTED_PREFIX)) throw 'protect_text gave no protected text'
  return p
}

async function unprotectToken(stored: string): Promise<string> {
  const t = await invoke<unknown>('unprotect_text', { text: stored })
  if (typeof t !== 'string') throw 'unprotect_text gave no text'
  return t
}

/**
 * Writes the token in protected form. Without the shell's protection the token is only kept in
 * memory for this run; it is never written in the clear.
 */
async function persistToken(token: string, stillCurrent: () => boolean): Promise<void> {
  let text = ''
  try {
    text = await protectToken(token)
  } catch {
    text = ''
  }
  // A sign-out (or another sign-in) while the shell was protecting leaves nothing of this one.
  if (!stillCurrent()) return
  if (text) writeSetting(TOKEN_KEY, text)
  else removeSetting(TOKEN_KEY)
}

function restoreUserId(): number {
  const raw = readSetting(USER_ID_KEY).trim()
  if (!/^-?\d+$/.test(raw)) return 0
  const n = Number(raw)
  return Number.isSafeInteger(n) ? n : 0
}

function restoreParentId(): number | null {
  const { value } = readJsonSetting<number | null>(PARENT_ID_KEY, null)
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}

function restorePermissions(): Permission[] {
  const { value } = readJsonSetting<Permission[]>(PERMISSIONS_KEY, [])
  return Array.isArray(value) ? value.filter((p): p is string => typeof p === 'string') : []
}

/** A session check: the token accepted, refused (the session has ended), or no answer about it. */
export type SessionCheck = { outcome: 'valid' } | { outcome: 'refused' } | { outcome: 'failed'; failure: string }

export const useUserStore = defineStore('user', () => {
  const token = ref('')
  const username = ref(readSetting(USERNAME_KEY))
  const userId = ref(restoreUserId())
  const role = ref<Role>(readSetting(ROLE_KEY) || 'admin')
  const parentId = ref<number | null>(restoreParentId())
  const permissions = ref<Permission[]>(restorePermissions())
  const sessionValid = ref(false)

  const isLoggedIn = computed(() => token.value !== '' && sessionValid.value)
  const isSuperAdmin = computed(() => role.value === 'superadmin')

  // Bumped by every login and logout, so that a restore still waiting for the shell does not
  // bring back a session that has since been replaced or ended.
  let generation = 0

  const restored: Promise<void> = (async () => {
    const stored = readSetting(TOKEN_KEY)
    if (stored === '') return
    const gen = generation
    if (stored.startsWith(PROTECTED_PREFIX)) {
      let clear = ''
      try {
        clear = await unprotectToken(stored)
      } catch {
        clear = ''
      }
      if (gen !== generation) return
      if (clear === '') {
        removeSetting(TOKEN_KEY)
        return
      }
      token.value = clear
      sessionValid.value = true
      return
    }
    // Written in the clear: take it as the token and store it again, protected.
    token.value = stored
    sessionValid.value = true
    await persistToken(stored, () => gen === generation)
  })()

  /** Resolves once the stored session has been read (the token may need the shell to unprotect). */
  function whenRestored(): Promise<void> {
    return restored
  }

  function clearFields(): void {
    token.value = ''
    username.value = ''
    userId.value = 0
    role.value = 'admin'
    parentId.value = null
    permissions.value = []
    sessionValid.value = false
  }

  function logout(): void {
    generation++
    clearFields()
    for (const k of SESSION_KEYS) removeSetting(k)
  }

  /**
   * The operator's own sign-out: the server is asked to end the token at once (not waited for; a
   * failure changes nothing here), and the session ends locally as `logout` ends it.
   */
  function signOut(): void {
    const ending = token.value
    if (ending !== '') {
      apiClient.post('/api/logout', undefined, { headers: { Authorization: `Bearer ${ending}` } }).catch(() => {
        // Unreachable or already ended: the token lapses on the server by itself.
      })
    }
    logout()
  }

  async function login(name: string, password: string): Promise<LoginResponse> {
    const res = await apiClient.post<LoginResponse>('/api/packer_login', { username: name, password })
    const body = res.data
    if (body && typeof body === 'object' && body.code === 0) {
      generation++
      token.value = typeof body.token === 'string' ? body.token : ''
      username.value = typeof body.username === 'string' ? body.username : ''
      userId.value = typeof body.user_id === 'number' ? body.user_id : 0
      role.value = body.role ? body.role : 'admin'
      parentId.value = typeof body.parent_id === 'number' ? body.parent_id : null
      permissions.value = Array.isArray(body.permissions) ? [...body.permissions] : []
      sessionValid.value = true
      writeSetting(USERNAME_KEY, username.value)
      writeSetting(USER_ID_KEY, String(userId.value))
      writeSetting(ROLE_KEY, role.value)
      writeSetting(PARENT_ID_KEY, JSON.stringify(parentId.value))
      writeSetting(PERMISSIONS_KEY, JSON.stringify(permissions.value))
      const gen = generation
      await persistToken(token.value, () => gen === generation)
    }
    return body
  }

  /**
   * Asks the server whether the token is still accepted. Only an answer that refuses the token
   * ends the session: a check that got no answer (no network, the time limit, a server error)
   * says nothing about the token, and signing out then would throw away a protected token the
   * operator may not be able to type again.
   */
  async function validateSession(): Promise<SessionCheck> {
    if (token.value === '') return { outcome: 'refused' }
    const checked = token.value
    let status = 0
    let failure: unknown = null
    try {
      status = (await apiClient.get('/api/desktop/dashboard', { headers: { 'X-Session-Check': '1' } })).status
    } catch (e) {
      failure = e
      status = (e as { response?: { status?: number } } | null)?.response?.status ?? 0
    }
    if (status === 200) return { outcome: 'valid' }
    if (status === 401 || status === 403) {
      // Only the session that was checked ends; one signed in meanwhile is not this answer's.
      if (token.value === checked) logout()
      return { outcome: 'refused' }
    }
    return { outcome: 'failed', failure: errorText(failure, status ? `服务器错误（HTTP ${status}）` : '网络错误，请检查服务器连接') }
  }

  function hasPermission(name: Permission): boolean {
    if (role.value === 'superadmin' || role.value === 'admin') return true
    return permissions.value.includes(name)
  }

  return {
    token,
    username,
    userId,
    role,
    parentId,
    permissions,
    sessionValid,
    isLoggedIn,
    isSuperAdmin,
    whenRestored,
    login,
    logout,
    signOut,
    validateSession,
    hasPermission,
  }
})
