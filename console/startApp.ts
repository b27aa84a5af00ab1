// The application, loaded by the page's entry (main.ts). The tokens and the login view's styles are
// linked from index.html; the toolkit's styles come per component with the modules that use them
// (vite.config.ts).
import { createApp, nextTick } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { router } from './router'
import { installSession } from './session'
import { useUpdateChecker } from './stores/updateChecker'
import { afterPaint, markReady } from './ready'
import { dropPrepaint } from './views/login/prepaint'

// Start-up marks for bench/shell/profile.mjs: every entry module has been evaluated by now.
performance.mark('vantory:script')
const app = createApp(App)
const pinia = createPinia()
app.use(pinia)

installSession(pinia, router)

// Ask the shell for the installed version now; nobody waits for the answer.
void useUpdateChecker(pinia).resolveCurrentVersion()

app.use(router)
app.mount('#app')
performance.mark('vantory:mounted')

// Once the first route has been painted the console is ready (if the painted login view has not
// said so already), or once the first navigation has ended without a view (a session check that
// got no answer says so). A first view other than the login view leaves the painted one unused.
void router.isReady().catch(() => undefined).then(async () => {
  performance.mark('vantory:routed')
  await nextTick()
  if (router.currentRoute.value.name !== 'Login') dropPrepaint()
  afterPaint(markReady)
})
