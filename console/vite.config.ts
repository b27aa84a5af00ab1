/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import type { ComponentResolver } from 'unplugin-vue-components/types'
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'

// The version comes from the CMake project (VANTORY_VERSION) so that the shell, its
// get_app_version and the console's fallback always agree; a build or test run outside CMake
// reads the project's default from the same line CMake does.
function projectVersion(): string {
  const cmake = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8')
  const m = /^set\(VANTORY_VERSION "(\d+\.\d+\.\d+)"/m.exec(cmake)
  if (!m) throw new Error('no VANTORY_VERSION default in CMakeLists.txt')
  return m[1]
}
const version = process.env.VANTORY_VERSION || projectVersion()
// The built-in management server; VANTORY_DEFAULT_SERVER_URL replaces it at build time.
const defaultServer = process.env.VANTORY_DEFAULT_SERVER_URL || 'https://api.vantory.cn'
if (!defaultServer.startsWith('https://')) {
  throw new Error(`VANTORY_DEFAULT_SERVER_URL must be an https:// origin, got ${defaultServer}`)
}

// The toolkit's own resolver decides which style sheets a component needs.
const [componentResolver, directiveResolver] = ElementPlusResolver({ importStyle: 'css' })
// A resolver is either a function or an object with `resolve`; the toolkit's are objects.
const resolveWith = (r: ComponentResolver, name: string) => (typeof r === 'function' ? r(name) : r.resolve(name))
const elementPlusDir = dirname(createRequire(import.meta.url).resolve('element-plus/package.json'))

/**
 * The views import the toolkit's components by name (`import { ElButton } from 'element-plus'`),
 * which the resolver never sees: it only fills in components a template uses unimported. This
 * gives each such import the style sheets the resolver names for it, so a route loads the styles
 * of the components it uses and no others. A name whose style sheet cannot be found fails the
 * build rather than leaving a widget unstyled.
 */
function elementPlusStyles(): Plugin {
  return {
    name: 'vantory:element-plus-styles',
    enforce: 'post',
    // The unit tests mount views without style sheets.
    apply: () => !process.env.VITEST,
    async transform(code, id) {
      const [file, query] = id.split('?')
      if (file.includes('/node_modules/') || !/\.(vue|ts)$/.test(file) || (query && !query.includes('type=script'))) return
      const styles = new Set<string>()
      for (const m of code.matchAll(/import\s*\{([^}]*)\}\s*from\s*['"]element-plus['"]/g)) {
        for (const part of m[1].split(',')) {
          const name = part.trim().split(/\s+as\s+/)[0].trim()
          if (!name || name.startsWith('type ')) continue
          // The configuration provider draws nothing: its sheets are the toolkit's base sheet (and
          // an empty one), which every component that draws brings with it. At the page's root it
          // would put that sheet on the login route, which shows none of the toolkit's components.
          if (name === 'ElConfigProvider') continue
          const resolved = /^v[A-Z]/.test(name)
            ? await resolveWith(directiveResolver, name.slice(1))
            : /^El[A-Z]/.test(name)
              ? await resolveWith(componentResolver, name)
              : undefined
          const effects = resolved && typeof resolved === 'object' ? resolved.sideEffects : undefined
          for (const s of [effects ?? []].flat()) {
            const sheet = typeof s === 'string' ? s : (s.as ?? s.from)
            if (!existsSync(join(elementPlusDir, `${sheet.replace(/^element-plus\//, '')}.mjs`))) throw new Error(`${id}: no style sheet ${sheet} for ${name}`)
            styles.add(sheet)
          }
          if (!effects && /^(El|v)[A-Z]/.test(name) && !/^ElIcon$/.test(name)) {
            this.warn(`${id}: the resolver names no style sheet for ${name}`)
          }
        }
      }
      if (!styles.size) return
      return { code: [...styles].map((s) => `import '${s}'\n`).join('') + code, map: null }
    },
  }
}

/**
 * The icon set is one module of several hundred icons, so a bundler keeps every icon any view uses
 * together in whichever chunk first needs one: the login view's six icons would bring all the
 * others into the entry. Each named icon import becomes a module of its own, cut from the set's
 * own build along the per-icon sections it is made of; an icon that cannot be found fails the build.
 */
function iconsPerModule(): Plugin {
  const prefix = '\0vantory-icon:'
  let sections: Map<string, string> | undefined
  const iconSource = (name: string): string => {
    if (!sections) {
      // The set's ES build (what `import` resolves to).
      const file = join(dirname(createRequire(import.meta.url).resolve('@element-plus/icons-vue/package.json')), 'dist', 'index.js')
      const text = readFileSync(file, 'utf8')
      const exported = new Map<string, string>()
      for (const m of text.matchAll(/(\w+_default) as (\w+)/g)) exported.set(m[2], m[1])
      const bodies = new Map<string, string>()
      const list = text.lastIndexOf('\nexport {')
      for (const part of text.slice(0, list < 0 ? undefined : list).split(/^\/\/ src\/components\/[\w-]+\.vue$/m).slice(1)) {
        const m = /\}\), (\w+_default) = _sfc_main\d*;\s*$/.exec(part)
        if (m) bodies.set(m[1], part.slice(0, m.index) + '});\n')
      }
      sections = new Map()
      for (const [icon, local] of exported) {
        const body = bodies.get(local)
        if (body) sections.set(icon, body.replace(/var _sfc_main\d* = /, 'export default '))
      }
    }
    const body = sections.get(name)
    if (!body) throw new Error(`no icon ${name} in @element-plus/icons-vue`)
    return body
  }
  return {
    name: 'vantory:icons-per-module',
    apply: () => !process.env.VITEST,
    transform(code, id) {
      // The toolkit's own components import their icons from the set as well.
      if ((id.includes('/node_modules/') && !id.includes('/node_modules/element-plus/')) || !code.includes('@element-plus/icons-vue')) return
      let changed = false
      const out = code.replace(/import\s*\{([^}]*)\}\s*from\s*['"]@element-plus\/icons-vue['"];?/g, (_, names: string) => {
        changed = true
        return names
          .split(',')
          .map((n) => n.trim())
          .filter(Boolean)
          .map((n) => {
            const [icon, local = icon] = n.split(/\s+as\s+/).map((x) => x.trim())
            return `import ${local} from '${prefix}${icon}';`
          })
          .join('\n')
      })
      return changed ? { code: out, map: null } : undefined
    },
    resolveId(id) {
      return id.startsWith(prefix) ? id : undefined
    },
    load(id) {
      return id.startsWith(prefix) ? iconSource(id.slice(prefix.length)) : undefined
    },
  }
}

/** The logo as markup to put in a page (the view draws it inline: an image would be decoded late). */
export function logoMarkup(): string {
  const svg = readFileSync(fileURLToPath(new URL('../assets/img/logo.svg', import.meta.url)), 'utf8')
  return svg.replace(/<!--[\s\S]*?-->/g, '').replace(/>\s+</g, '><').trim()
}

/**
 * index.html paints the login view before the application has run (views/login/prepaint.ts): its
 * version, the legal pages' origin and its icons are filled in here from the same sources the view
 * uses, so that the two cannot drift apart. An icon that cannot be found fails the build.
 */
function loginPrepaint(): Plugin {
  return {
    name: 'vantory:login-prepaint',
    transformIndexHtml: {
      order: 'pre',
      async handler(html) {
        const { h } = await import('vue')
        const { renderToString } = await import('vue/server-renderer')
        const icons = (await import('@element-plus/icons-vue')) as unknown as Record<string, Parameters<typeof h>[0]>
        let out = html
          .replaceAll('%APP_VERSION%', version)
          .replaceAll('%LEGAL_ORIGIN%', new URL(defaultServer).origin)
          .replace('<!--logo-->', logoMarkup())
        for (const [marker, name] of html.matchAll(/<!--icon:(\w+)-->/g)) {
          if (!icons[name]) throw new Error(`index.html: no icon ${name} in @element-plus/icons-vue`)
          out = out.replace(marker, await renderToString(h(icons[name])))
        }
        return out
      },
    },
  }
}

// Unit tests see dates as the shell shows them to an operator (zh-CN, which the shell gives the
// web view without a locale of its own) in a fixed zone, so that expected texts are written out,
// not recomputed. Set before Vitest starts its worker processes, which read both at start-up.
if (process.env.VITEST) {
  process.env.LC_ALL = 'zh_CN.UTF-8'
  process.env.TZ = 'Asia/Shanghai'
}

export default defineConfig({
  base: '/',
  publicDir: fileURLToPath(new URL('../assets', import.meta.url)),
  plugins: [
    vue(),
    Components({ dirs: [], dts: false, resolvers: [ElementPlusResolver({ importStyle: 'css' })] }),
    elementPlusStyles(),
    iconsPerModule(),
    loginPrepaint(),
  ],
  define: {
    __APP_VERSION__: JSON.stringify(version),
    __LOGO_MARKUP__: JSON.stringify(logoMarkup()),
    __DEFAULT_SERVER_URL__: JSON.stringify(defaultServer),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1200,
    // The build links files of the public folder by their path; without this, tests would see the
    // small ones (the logo) inlined as data instead.
    assetsInlineLimit: process.env.VITEST ? 0 : undefined,
  },
  test: {
    environment: 'happy-dom',
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'dist/**'],
  },
})
