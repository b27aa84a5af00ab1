import { vLoading as toolkitVLoading } from 'element-plus'
import type { DirectiveBinding, ObjectDirective } from 'vue'

// The toolkit's directive is an object directive; its declared type also admits a function.
const toolkitLoading = toolkitVLoading as unknown as ObjectDirective<HTMLElement, boolean>

/** How long a load runs before its mask is drawn. */
export const MASK_DELAY_MS = 200

interface MaskState {
  timer: ReturnType<typeof setTimeout> | undefined
  shown: boolean
  binding: DirectiveBinding<boolean>
}

const states = new WeakMap<HTMLElement, MaskState>()

/**
 * The toolkit's loading mask (`v-loading`), drawn only once a load has run for MASK_DELAY_MS.
 * Most answers of the server come well before that: the mask would fade in and out again over
 * rows already in place, and each view would wait out its fade (0.3 s) before it could be read.
 * Once drawn, the mask behaves as the toolkit's does and goes when the load ends.
 */
export const vLoading: ObjectDirective<HTMLElement, boolean> = {
  mounted(el, binding) {
    states.set(el, { timer: undefined, shown: false, binding })
    follow(el, binding)
  },
  updated(el, binding) {
    follow(el, binding)
  },
  unmounted(el, binding, vnode, prev) {
    const state = states.get(el)
    clearTimeout(state?.timer)
    states.delete(el)
    toolkitLoading.unmounted?.(el, binding, vnode, prev)
  },
}

function follow(el: HTMLElement, binding: DirectiveBinding<boolean>): void {
  const state = states.get(el)
  if (!state) return
  state.binding = binding
  if (!binding.value) {
    clearTimeout(state.timer)
    state.timer = undefined
    if (state.shown) {
      state.shown = false
      toolkitLoading.updated?.(el, binding, null as never, null as never)
    }
    return
  }
  if (state.shown) {
    toolkitLoading.updated?.(el, binding, null as never, null as never)
    return
  }
  state.timer ??= setTimeout(() => {
    state.timer = undefined
    if (states.get(el) !== state || !state.binding.value) return
    state.shown = true
    toolkitLoading.updated?.(el, state.binding, null as never, null as never)
  }, MASK_DELAY_MS)
}
