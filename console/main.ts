import { createApp, nextTick } from 'vue'
import { createPinia } from 'pinia'
// The toolkit's styles come per component with the modules that use them (vite.config.ts).
import './styles/tokens.css'
import App from './App.vue'
import { router } from './router'
import { installSession } from './session'
import { useUpdateChecker } from './stores/updateChecker'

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

// The shell's --screenshot waits for this mark: set once the first route has rendered.
void router.isReady().then(async () => {
  performance.mark('vantory:routed')
  await nextTick()
  document.documentElement.dataset.consoleReady = '1'
  performance.mark('vantory:ready')
})
