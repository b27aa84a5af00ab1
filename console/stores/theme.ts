import { ref, watch } from 'vue'
import { defineStore } from 'pinia'
import { invoke } from '../shell'
import { readSetting, THEME_KEY, writeSetting } from './settings'

export { THEME_KEY }

export const useThemeStore = defineStore('theme', () => {
  // Only the exact word "dark" selects the dark theme; anything else is light.
  const dark = ref(readSetting(THEME_KEY) === 'dark')

  function apply(): void {
    const theme = dark.value ? 'dark' : 'light'
    writeSetting(THEME_KEY, theme)
    document.documentElement.setAttribute('data-theme', theme)
    // The window frame following the theme is a nicety; a refusing shell changes nothing.
    invoke('set_window_theme', { theme }).catch(() => undefined)
  }

  apply()
  watch(dark, apply, { flush: 'sync' })

  function toggle(): void {
    dark.value = !dark.value
  }

  return { dark, toggle }
})
