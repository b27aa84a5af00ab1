/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
/** Product version, fed from the CMake project version at build time. */
declare const __APP_VERSION__: string
/** the logo (assets/img/logo.svg) as markup, for views that draw it inline */
declare const __LOGO_MARKUP__: string
/** Built-in default server base URL (an https origin), fixed at build time. */
declare const __DEFAULT_SERVER_URL__: string
