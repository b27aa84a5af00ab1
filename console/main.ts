import { createApp, nextTick } from 'vue'
import { createPinia } from 'pinia'
import 'element-plus/dist/index.css'
import './styles/tokens.css'
import App from './App.vue'
import { router } from './router'
import { installSession } from './session'
import { useUpdateChecker } from './stores/updateChecker'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)

installSession(pinia, router)

// Ask the shell for the installed version now; nobody waits for the answer.
void useUpdateChecker(pinia).resolveCurrentVersion()

app.use(router)
app.mount('#app')

// The shell's --screenshot waits for this mark: set once the first route has rendered.
void router.isReady().then(async () => {
  await nextTick()
  document.documentElement.dataset.consoleReady = '1'
})
