import { describe, expect, test } from 'vitest'
import { checkCreateForm, codeFailure, cooldownAfterSend } from './subAccounts'

const form = (o: Partial<Record<'username' | 'email' | 'password' | 'code', string>>) => ({
  username: 'staff',
  email: 'staff@example.com',
  password: 'secret1',
  code: '123456',
  permissions: ['card_ban'],
  ...o,
})

describe('creation form checks', () => {
  test.each([
    [{ username: '   ' }, '用户名、邮箱、密码、验证码均必填'],
    [{ code: '' }, '用户名、邮箱、密码、验证码均必填'],
    // emptiness wins over the e-mail and password checks
    [{ email: 'nope', password: '', }, '用户名、邮箱、密码、验证码均必填'],
    [{ email: 'staff.example.com' }, '邮箱格式无效'],
    [{ email: 'bad', password: '123' }, '邮箱格式无效'],
    [{ password: '12345' }, '密码至少 6 位'],
    [{ password: '      ' }, '用户名、邮箱、密码、验证码均必填'],
    // three emoji are three characters, not six
    [{ password: '🔑🔑🔑' }, '密码至少 6 位'],
  ])('%j is refused with %s', (o, warning) => {
    expect(checkCreateForm(form(o))).toEqual({ ok: false, warning })
  })

  test('sends the other texts trimmed and the password exactly as typed, as the login does', () => {
    expect(checkCreateForm(form({ username: ' staff ', email: ' s@x ', password: ' 1234 ', code: ' 42 ' }))).toEqual({
      ok: true,
      body: { username: 'staff', email: 's@x', password: ' 1234 ', code: '42', permissions: ['card_ban'] },
    })
    expect(checkCreateForm(form({ password: '🔑🔑🔑🔑🔑🔑' }))).toMatchObject({ ok: true, body: { password: '🔑🔑🔑🔑🔑🔑' } })
  })
})

describe('code request', () => {
  test.each([
    [{}, 60],
    [{ cooldown_seconds: 0 }, 60],
    [{ cooldown_seconds: 30 }, 30],
    [null, 60],
  ])('success %j cools down %i s', (data, secs) => expect(cooldownAfterSend(data)).toBe(secs))

  const fail = (data: unknown) => ({ response: { status: 429, data } })
  test.each([
    [fail({ detail: { message: '发送太频繁', retry_after: 42 } }), '发送太频繁', 42],
    [fail({ detail: { message: '发送太频繁', retry_after: '17' } }), '发送太频繁', 17],
    [fail({ detail: { message: '稍后再试', retry_after: 'soon' } }), '稍后再试', 60],
    [fail({ detail: { message: '稍后再试', retry_after: 0 } }), '稍后再试', 0],
    [fail({ detail: { message: '邮箱已被使用' } }), '邮箱已被使用', 0],
    [fail({ detail: '邮件服务不可用' }), '邮件服务不可用', 0],
    [fail({ detail: '' }), '发送失败', 0],
    [fail('<html>bad gateway</html>'), '发送失败', 0],
    [new Error('Network Error'), '发送失败', 0],
  ])('failure %# shows %s and cools down %i s', (err, message, cooldown) => {
    expect(codeFailure(err)).toEqual({ message, cooldown })
  })
})
