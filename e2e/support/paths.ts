import { fileURLToPath } from 'node:url'
import path from 'node:path'

/** The repository's top folder. */
export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')

/** The build folder the scripts use ($VANTORY_BUILD_DIR, default build/ at the top). */
export const buildDir = process.env.VANTORY_BUILD_DIR || path.join(repoRoot, 'build')

/** The console's production build, made by scripts/build (the CMake build runs `vite build`). */
export const consoleDist = path.join(repoRoot, 'console', 'dist')

export const sandboxBinary = path.join(buildDir, 'server', 'vantory-sandbox')
