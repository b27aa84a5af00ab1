// A stray click outside or Escape must not throw away what was typed in a dialog.
import { afterEach, describe, expect, test, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, reactive, ref } from 'vue'

vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import { ElCheckbox, ElInput, ElOption, ElRadio, ElRadioGroup, ElSelect } from 'element-plus'
import FormDialog from './FormDialog.vue'
import { box, click, dialog, dialogInput, resetToolkit, type } from '../testing/toolkit'

enableAutoUnmount(afterEach)
vi.setConfig({ testTimeout: 30000 })

// A form with a text field, a drop-down, a radio group and a checkbox, as the dialogs have.
function mountDialog(preset = '') {
  const visible = ref(false)
  const form = reactive({ text: preset, status: 'unused', type: 'hwid', unlimited: false })
  const Host = defineComponent({
    setup: () => () =>
      h(
        FormDialog,
        { visible: visible.value, 'onUpdate:visible': (v: boolean) => (visible.value = v), values: form, title: '编辑卡密', confirmText: '确定' },
        () => [
          h(ElInput, { modelValue: form.text, 'onUpdate:modelValue': (v: string) => (form.text = v) }),
          h(ElSelect, { modelValue: form.status, 'onUpdate:modelValue': (v: string) => (form.status = v), teleported: false }, () => [
            h(ElOption, { label: '未使用', value: 'unused' }),
            h(ElOption, { label: '已禁用', value: 'disabled' }),
          ]),
          h(ElRadioGroup, { modelValue: form.type, 'onUpdate:modelValue': (v: unknown) => (form.type = v as string) }, () => [
            h(ElRadio, { value: 'hwid' }, () => '硬件码'),
            h(ElRadio, { value: 'ip' }, () => 'IP'),
          ]),
          h(ElCheckbox, { modelValue: form.unlimited, 'onUpdate:modelValue': (v: unknown) => (form.unlimited = v as boolean) }, () => '不限'),
        ],
      ),
  })
  mount(Host, { attachTo: document.body })
  return { visible, form }
}
const escape = async () => {
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape' }))
  await flushPromises()
}

// Each way the operator changes one field, by the field's own control.
const changes: [string, () => Promise<void>][] = [
  [
    'a drop-down choice',
    async () => {
      ;[...dialog().querySelectorAll<HTMLElement>('.el-select-dropdown__item')].find((o) => o.textContent?.trim() === '已禁用')!.click()
      await flushPromises()
    },
  ],
  ['a radio choice', () => click([...dialog().querySelectorAll<HTMLElement>('.el-radio')].find((r) => r.textContent?.trim() === 'IP')!)],
  ['a checkbox', () => click(dialog().querySelector<HTMLElement>('.el-checkbox')!)],
]

test.each(changes)('%s alone: Escape asks first', async (_, change) => {
  resetToolkit()
  box.confirm.mockRejectedValue('cancel')
  const d = mountDialog('preset')
  d.visible.value = true
  await flushPromises()
  const before = JSON.stringify(d.form)
  await change()
  expect(JSON.stringify(d.form)).not.toBe(before)
  await escape()
  expect(box.confirm).toHaveBeenCalledWith('放弃未保存的内容？', '提示', expect.objectContaining({ type: 'warning' }))
  expect(dialog()).toBeDefined()
})

test.each([
  ['typed text: Escape asks first and keeps the dialog when the answer is no', 'reject', true],
  ['typed text: Escape asks first and closes when the answer is yes', 'resolve', false],
])('%s', async (_, answer, stays) => {
  resetToolkit()
  if (answer === 'resolve') box.confirm.mockResolvedValue('confirm')
  else box.confirm.mockRejectedValue('cancel')
  const d = mountDialog('preset')
  d.visible.value = true
  await flushPromises()
  await type(dialog().querySelector('input')!, 'preset and more')
  await escape()
  expect(box.confirm).toHaveBeenCalledWith('放弃未保存的内容？', '提示', expect.objectContaining({ type: 'warning' }))
  expect(!!dialog()).toBe(stays)
})

test('nothing typed: Escape closes without a question; "取消" never asks', async () => {
  resetToolkit()
  const d = mountDialog('preset')
  d.visible.value = true
  await flushPromises()
  await escape()
  expect(dialog()).toBeUndefined()
  d.visible.value = false
  await flushPromises()
  d.visible.value = true
  await flushPromises()
  await type(dialog().querySelector('input')!, 'typed')
  ;[...dialog().querySelectorAll('button')].find((b) => b.textContent?.trim() === '取消')!.click()
  await flushPromises()
  expect(dialog()).toBeUndefined()
  expect(box.confirm).not.toHaveBeenCalled()
})

// The dialog's opening animation runs for real here: the focus moves only once it is over, and an
// operator may click into a field before then.
describe('the first field', () => {
  function mountFields() {
    const visible = ref(false)
    const form = reactive({ name: '', email: '' })
    let opened!: () => void
    const done = new Promise<void>((r) => (opened = r))
    const Host = defineComponent({
      setup: () => () =>
        h(
          FormDialog,
          {
            visible: visible.value,
            'onUpdate:visible': (v: boolean) => (visible.value = v),
            onOpened: () => opened(),
            values: form,
            title: '创建子账号',
            confirmText: '创建',
          },
          () => [
            h(ElInput, { modelValue: form.name, 'onUpdate:modelValue': (v: string) => (form.name = v), placeholder: 'name', 'data-first-field': '' }),
            h(ElInput, { modelValue: form.email, 'onUpdate:modelValue': (v: string) => (form.email = v), placeholder: 'email' }),
          ],
        ),
    })
    mount(Host, { attachTo: document.body, global: { stubs: { transition: false } } })
    return { visible, done }
  }

  test.each([
    ['nothing clicked during the opening: the marked field gets it', null, 'name'],
    ['a click into another field during the opening: that field keeps it', 'email', 'email'],
  ])('%s', async (_, clicked, focused) => {
    resetToolkit()
    const d = mountFields()
    // The toolkit's focus trap takes the focus to the dialog as it starts to open; the click comes
    // right after that, while the dialog is still opening.
    const clickInto = (e: FocusEvent) => {
      if (!clicked || e.target !== dialog()) return
      document.removeEventListener('focusin', clickInto)
      dialogInput(clicked).focus()
    }
    document.addEventListener('focusin', clickInto)
    d.visible.value = true
    await d.done
    document.removeEventListener('focusin', clickInto)
    await flushPromises()
    expect(document.activeElement).toBe(dialogInput(focused))
  })
})
