import { ref } from 'vue'
import { createRouter, createWebHashHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import type { Permission, Role } from './api/types'
import { roleLevel, useUserStore, type SessionCheck } from './stores/user'
// The first view of most starts: part of the entry, so it needs no request of its own.
import Login from './views/Login.vue'

declare module 'vue-router' {
  interface RouteMeta {
    /** Only for signed-out users. */
    guest?: boolean
    /** Needs a session; inherited by every child of the layout. */
    requiresAuth?: boolean
    minRole?: Role
    perm?: Permission
  }
}

/** How long a successful session check is trusted while navigating. */
export const RECHECK_AFTER_MS = 600000

export const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'Login', component: Login, meta: { guest: true } },
  { path: '/', redirect: '/admin/dashboard' },
  {
    path: '/admin',
    component: () => import('./views/Layout.vue'),
    meta: { requiresAuth: true },
    children: [
      { path: 'dashboard', name: 'Dashboard', component: () => import('./views/Dashboard.vue') },
      { path: 'cards', name: 'Cards', component: () => import('./views/Cards.vue') },
      { path: 'software', name: 'Software', component: () => import('./views/Software.vue'), meta: { minRole: 'admin' } },
      { path: 'cloud-vars', name: 'CloudVars', component: () => import('./views/CloudVars.vue'), meta: { minRole: 'admin' } },
      {
        path: 'announcements',
        name: 'Announcements',
        component: () => import('./views/Announcements.vue'),
        meta: { minRole: 'admin' },
      },
      {
        path: 'blacklist',
        name: 'Blacklist',
        component: () => import('./views/Blacklist.vue'),
        meta: { perm: 'blacklist_manage' },
      },
      {
        path: 'device-blacklist',
        name: 'DeviceBlacklist',
        component: () => import('./views/DeviceBlacklist.vue'),
        meta: { minRole: 'superadmin' },
      },
      {
        path: 'sub-accounts',
        name: 'SubAccounts',
        component: () => import('./views/SubAccounts.vue'),
        meta: { minRole: 'admin' },
      },
      { path: 'logs', name: 'Logs', component: () => import('./views/Logs.vue') },
      { path: 'users', name: 'Users', component: () => import('./views/Users.vue'), meta: { minRole: 'superadmin' } },
      { path: 'monitor', name: 'Monitor', component: () => import('./views/Monitor.vue'), meta: { minRole: 'superadmin' } },
      {
        path: 'global-logs',
        name: 'GlobalLogs',
        component: () => import('./views/GlobalLogs.vue'),
        meta: { minRole: 'superadmin' },
      },
      {
        path: 'cloud-update',
        name: 'CloudUpdate',
        component: () => import('./views/CloudUpdate.vue'),
        meta: { minRole: 'superadmin' },
      },
      {
        path: 'lua-scripts',
        name: 'LuaScripts',
        component: () => import('./views/LuaScripts.vue'),
        meta: { minRole: 'admin' },
      },
      { path: 'docs', name: 'Docs', component: () => import('./views/Docs.vue') },
      { path: 'settings', name: 'Settings', component: () => import('./views/Settings.vue'), meta: { minRole: 'superadmin' } },
    ],
  },
  // Any other location: the dashboard, which the guard turns into the login view when signed out.
  { path: '/:unknown(.*)*', redirect: '/admin/dashboard' },
]

/**
 * The last session check that got no answer: what it said and where the navigation was going,
 * so that "重试" can go there again. Cleared by the next check that gets one.
 */
export interface UnansweredCheck {
  failure: string
  target: string
}

/**
 * Builds the router with its access guard. The guard memory (last validated token and time)
 * belongs to this router and lasts as long as it does.
 */
export function createAppRouter(
  history: RouterHistory = createWebHashHistory(),
  table: RouteRecordRaw[] = routes,
) {
  const router = createRouter({ history, routes: table })
  const unanswered = ref<UnansweredCheck | null>(null)
  let lastToken = ''
  let lastCheckAt = 0
  // Navigations that overlap while a token is being checked wait for that one check.
  let inFlight: { token: string; answer: Promise<SessionCheck> } | null = null

  function checkSession(token: string, validate: () => Promise<SessionCheck>): Promise<SessionCheck> {
    if (inFlight?.token !== token) {
      const answer = validate()
      const mine = (inFlight = { token, answer })
      void answer.finally(() => {
        if (inFlight === mine) inFlight = null
      })
    }
    return inFlight.answer
  }

  router.beforeEach(async (to) => {
    const user = useUserStore()
    await user.whenRestored()
    const needsSession = to.matched.some((r) => r.meta.requiresAuth)

    if (needsSession && user.token !== '' && (user.token !== lastToken || Date.now() - lastCheckAt > RECHECK_AFTER_MS)) {
      const noted = user.token
      const check = await checkSession(noted, () => user.validateSession())
      if (check.outcome === 'failed') {
        // The session stays as it is, unchecked: the next navigation (or "重试") asks again.
        unanswered.value = { failure: check.failure, target: to.fullPath }
        return false
      }
      unanswered.value = null
      if (check.outcome === 'refused') {
        lastToken = ''
        lastCheckAt = 0
        return { name: 'Login' }
      }
      lastToken = noted
      lastCheckAt = Date.now()
    }
    if (needsSession && !user.isLoggedIn) return { name: 'Login' }
    if (to.meta.guest && user.isLoggedIn) return { name: 'Dashboard' }
    if (to.meta.minRole !== undefined && roleLevel(user.role) < roleLevel(to.meta.minRole)) return { name: 'Dashboard' }
    if (to.meta.perm !== undefined && !user.hasPermission(to.meta.perm)) return { name: 'Dashboard' }
    return true
  })

  return Object.assign(router, { unansweredCheck: unanswered })
}

/** The app's router: vue-router's, with the guard's last unanswered session check. */
export type AppRouter = ReturnType<typeof createAppRouter>

export const router = createAppRouter()
export default router
