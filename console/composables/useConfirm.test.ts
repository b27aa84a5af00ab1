import { describe, it, expect, vi } from 'vitest'

const box = vi.hoisted(() => ({ confirm: vi.fn() }))
vi.mock('element-plus', () => ({ ElMessageBox: box }))

import { confirmThen } from './useConfirm'

describe('confirmThen', () => {
  it('asks with 确定/取消 and runs the action on confirm', async () => {
    box.confirm.mockResolvedValueOnce('confirm')
    const action = vi.fn()
    await expect(confirmThen('确认', '确定封禁「K」？', action, { type: 'warning' })).resolves.toBe(true)
    expect(box.confirm).toHaveBeenCalledWith('确定封禁「K」？', '确认', {
      confirmButtonText: '确定',
      cancelButtonText: '取消',
      type: 'warning',
      cancelButtonClass: 'confirm-safe-choice',
    })
    expect(action).toHaveBeenCalledTimes(1)
  })

  it.each(['cancel', 'close'])('sends nothing when the box ends with %s', async (reason) => {
    box.confirm.mockRejectedValueOnce(reason)
    const action = vi.fn()
    await expect(confirmThen('确认', 'm', action)).resolves.toBe(false)
    expect(action).not.toHaveBeenCalled()
  })

  it('passes an action failure on rather than taking it for a cancel', async () => {
    box.confirm.mockResolvedValueOnce('confirm')
    await expect(confirmThen('确认', 'm', () => Promise.reject(new Error('boom')))).rejects.toThrow('boom')
  })
})
