import { expect, test } from 'vitest'
import { permissionKeys, permissionText } from './permissions'

test.each([
  [undefined, '无', []],
  ['', '无', []],
  ['[]', '无', []],
  ['["card_create","card_ban"]', 'card_create, card_ban', ['card_create', 'card_ban']],
  ['["card_edit","legacy_key"]', 'card_edit, legacy_key', ['card_edit', 'legacy_key']],
  ['not json', 'not json', []],
  ['{"a":1}', '{"a":1}', []],
])('permissions %j show %j and preset %j', (raw, text, keys) => {
  expect(permissionText(raw)).toBe(text)
  expect(permissionKeys(raw)).toEqual(keys)
})
