// Enter in a form's text field submits, except the Enter that picks a Chinese input method's
// candidate: a half-typed title or reason must not go out.
import { expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { Component } from 'vue'
import { viewsOnFakeNetwork } from '../testing/viewSetup'

vi.mock('element-plus', async (orig) => (await import('../testing/toolkit')).withSpies(orig))

import CloudVars from './CloudVars.vue'
import Announcements from './Announcements.vue'
import Blacklist from './Blacklist.vue'
import SubAccounts from './SubAccounts.vue'
import Users from './Users.vue'
import DeviceBlacklist from './DeviceBlacklist.vue'

const net = viewsOnFakeNetwork()

const openWith = (label: string) => async (w: VueWrapper) => {
  await w.findAll('button').find((b) => b.text() === label)!.trigger('click')
  await flushPromises()
}

test.each<[string, Component, string, string, (w: VueWrapper) => Promise<void>]>([
  ['cloud variable', CloudVars, 'POST', '/api/desktop/cloud-vars', openWith('新增变量')],
  ['announcement', Announcements, 'POST', '/api/desktop/announcements', openWith('新建公告')],
  ['blacklist', Blacklist, 'POST', '/api/desktop/blacklist', openWith('添加')],
  ['sub-account', SubAccounts, 'POST', '/api/desktop/sub-accounts', openWith('创建子账号')],
  ['tenant password', Users, 'POST', '/api/desktop/users/7/reset-password', openWith('重置密码')],
  ['device ban', DeviceBlacklist, 'POST', '/api/desktop/device-blacklist', openWith('添加')],
])('%s form: an input method\'s Enter sends nothing, a plain Enter submits', async (_, view, method, path, open) => {
  net.on('GET', '/api/desktop/users', { body: [{ id: 7, username: 'tenant_a', is_active: true }] })
  net.on(method, path, { body: {} })
  const w = mount(view, { attachTo: document.body })
  await flushPromises()
  await open(w)
  const fields = Array.from(document.querySelectorAll<HTMLInputElement>('.el-dialog input:not([disabled]), .el-form input:not([disabled])'))
    .filter((i) => (i.type === 'text' || i.type === 'password') && !i.readOnly && !i.closest('.el-select'))
  expect(fields.length).toBeGreaterThan(0)
  for (const f of fields) {
    f.value = f.type === 'password' ? 'secret-12' : 'a@b 标题'
    f.dispatchEvent(new Event('input'))
  }
  await flushPromises()
  const field = fields[0]
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true }))
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229 }))
  field.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter' }))
  await flushPromises()
  expect(net.requests(method, path)).toHaveLength(0)
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
  await flushPromises()
  expect(net.requests(method, path)).toHaveLength(1)
})
