/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

// The version comes from the CMake project (VANTORY_VERSION) so that the shell, its
// get_app_version and the console's fallback always agree.
const version = process.env.VANTORY_VERSION || '5.2.3'
// The built-in management server; VANTORY_DEFAULT_SERVER_URL replaces it at build time.
const defaultServer = process.env.VANTORY_DEFAULT_SERVER_URL || 'https://api.vantory.cn'
if (!defaultServer.startsWith('https://')) {
  throw new Error(`VANTORY_DEFAULT_SERVER_URL must be an https:// origin, got ${defaultServer}`)
}

export default defineConfig({
  base: '/',
  publicDir: fileURLToPath(new URL('../assets', import.meta.url)),
  plugins: [vue()],
  define: {
    __APP_VERSION__: JSON.stringify(version),
    __DEFAULT_SERVER_URL__: JSON.stringify(defaultServer),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1200,
  },
  test: {
    environment: 'happy-dom',
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'dist/**'],
  },
})
