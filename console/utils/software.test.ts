import { describe, it, expect } from 'vitest'
import { emptySoftwareForm, randomHexKey, softwareBody, softwareFormProblem, strategyLabel } from './software'

describe('random key', () => {
  it('is 64 lowercase hex digits from the secure source', () => {
    for (let i = 0; i < 20; i++) expect(randomHexKey()).toMatch(/^[0-9a-f]{64}$/)
  })
  it('writes every byte as two digits', () => {
    const key = randomHexKey((a) => a.fill(0x0a))
    expect(key).toBe('0a'.repeat(32))
  })
})

describe('instance form', () => {
  const f = emptySoftwareForm()
  it.each([
    [{ name: '   ' }, '名称不能为空'],
    [{ name: 'A', encrypt_enabled: true, encrypt_key: '  ' }, '开启加密时必须填写加密密钥'],
    [{ name: 'A', encrypt_enabled: false, encrypt_key: '' }, null],
  ])('%j → %s', (change, problem) => {
    expect(softwareFormProblem({ ...f, ...change })).toBe(problem)
  })
  it('sends texts as typed and the key only with encryption on', () => {
    expect(softwareBody({ ...f, name: ' A ', encrypt_key: 'k' })).toStrictEqual({
      name: ' A ',
      version: '1.0.0',
      strategy: 'general',
      encrypt_enabled: false,
    })
    expect(softwareBody({ ...f, name: 'A', encrypt_enabled: true, encrypt_key: 'k' })).toMatchObject({
      encrypt_enabled: true,
      encrypt_key: 'k',
    })
  })
})

describe('strategy label', () => {
  it.each([
    ['general', '通用验证'],
    ['file_distribution', '下发文件专用'],
    [undefined, '通用验证'],
    ['', '通用验证'],
    ['hwid_only', 'hwid_only'],
    ['文件分发 v2', '文件分发 v2'],
  ])('%j shows as %j', (strategy, label) => {
    expect(strategyLabel(strategy)).toBe(label)
  })
})
