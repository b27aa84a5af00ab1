import { describe, expect, it, vi } from 'vitest'
import { onEnter } from './keys'

describe('onEnter', () => {
  it.each([
    [{ key: 'Enter' }, 1],
    [{ key: 'Enter', isComposing: true }, 0],
    [{ key: 'Enter', keyCode: 229 }, 0],
    [{ key: 'a' }, 0],
  ])('%j runs the action %i time(s)', (init, times) => {
    const action = vi.fn()
    onEnter(action)(new KeyboardEvent('keydown', init))
    expect(action).toHaveBeenCalledTimes(times)
  })
})
