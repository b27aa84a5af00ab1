import { describe, expect, test } from 'vitest'
import { buildUploadForm, buildReplaceForm, isTextEditable, scriptFileName, shortDigest, textStats } from './luaScripts'

describe('file name and editability', () => {
  test.each([
    ['https://h/files/7/main.lua', 'main.lua', true],
    ['https://h/files/7/MAIN.LUA', 'MAIN.LUA', true],
    ['https://h/files/7/conf.Toml', 'conf.Toml', true],
    ['https://h/files/7/tool.exe', 'tool.exe', false],
    ['https://h/files/7/main.lua?sig=a.b&t=1', 'main.lua', true],
    ['https://h/files/7/', 'https://h/files/7/', false],
    ['https://h/files/7/README', 'README', false],
    ['plain.json', 'plain.json', true],
    ['', '', false],
  ])('%s -> %s, editable %s', (url, name, editable) => {
    expect(scriptFileName(url)).toBe(name)
    expect(isTextEditable(url)).toBe(editable)
  })

  test('null file_url has no name and is not editable', () => {
    expect(scriptFileName(null)).toBe('')
    expect(isTextEditable(undefined)).toBe(false)
  })

  test.each([
    ['0123456789abcdef0123', '0123456789ab…'],
    ['abc', 'abc…'],
    ['', '…'],
  ])('digest %s -> %s', (sum, shown) => expect(shortDigest(sum)).toBe(shown))
})

describe('editor statistics', () => {
  test.each([
    ['', 1, 0, '0 B'],
    ['a\nb\n', 3, 4, '4 B'],
    ['x'.repeat(1023), 1, 1023, '1023 B'],
    ['x'.repeat(1024), 1, 1024, '1.0 KB'],
    ['x'.repeat(1536), 1, 1536, '1.5 KB'],
    // three bytes each in UTF-8, one UTF-16 unit each: 512 * 3 = 1536 bytes
    ['中'.repeat(512), 1, 512, '1.5 KB'],
    // an astral character is two UTF-16 units and four UTF-8 bytes
    ['😀\r\n', 2, 4, '6 B'],
  ])('%#: lines %i, characters %i, size %s', (text, lines, characters, size) => {
    expect(textStats(text)).toEqual({ lines, characters, size })
  })
})

const file = () => new File(['print(1)'], 'main.lua', { type: 'text/plain' })
const parts = (f: FormData) => [...f.entries()].map(([k, v]) => [k, typeof v === 'string' ? v : `file:${(v as File).name}`])

describe('upload and replace parts', () => {
  test('upload with every field keeps the order and trims', () => {
    const f = buildUploadForm({ softwareId: 12, version: ' 3 ', description: ' fix ', isForceUpdate: true, file: file() })
    expect(parts(f)).toEqual([
      ['software_id', '12'],
      ['version', '3'],
      ['description', 'fix'],
      ['is_force_update', '1'],
      ['upload_file', 'file:main.lua'],
    ])
  })

  test('upload leaves out blank version and description and an off force flag', () => {
    const f = buildUploadForm({ softwareId: 5, version: '   ', description: '\t ', isForceUpdate: false, file: file() })
    expect(parts(f)).toEqual([
      ['software_id', '5'],
      ['upload_file', 'file:main.lua'],
    ])
  })

  test.each([
    [{ description: '  note ', isForceUpdate: false, file: null }, [['description', 'note'], ['is_force_update', '0']]],
    [{ description: '', isForceUpdate: true, file: null }, [['description', ''], ['is_force_update', '1']]],
    [
      { description: 'x', isForceUpdate: false, file: file() },
      [['description', 'x'], ['is_force_update', '0'], ['upload_file', 'file:main.lua']],
    ],
  ])('replace %#', (fields, expected) => {
    expect(parts(buildReplaceForm(fields))).toEqual(expected)
  })
})
