/** 64 lowercase hex digits from 32 bytes of the platform's secure random source. */
export function randomHexKey(
  random: (a: Uint8Array<ArrayBuffer>) => Uint8Array = (a) => crypto.getRandomValues(a),
): string {
  const bytes = random(new Uint8Array(32))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

export interface SoftwareForm {
  name: string
  version: string
  /** `general` or `file_distribution`; another text the server sent is kept as it is */
  strategy: string
  encrypt_enabled: boolean
  encrypt_key: string
}

export function emptySoftwareForm(): SoftwareForm {
  return { name: '', version: '1.0.0', strategy: 'general', encrypt_enabled: false, encrypt_key: '' }
}

/** The form's refusal before anything is sent, or null when it may be sent. */
export function softwareFormProblem(f: SoftwareForm): string | null {
  if (f.name.trim() === '') return '名称不能为空'
  if (f.encrypt_enabled && f.encrypt_key.trim() === '') return '开启加密时必须填写加密密钥'
  return null
}

/** Create/update body: texts as typed, the key only while encryption is on. */
export function softwareBody(f: SoftwareForm): Record<string, unknown> {
  const body: Record<string, unknown> = {
    name: f.name,
    version: f.version,
    strategy: f.strategy,
    encrypt_enabled: f.encrypt_enabled,
  }
  if (f.encrypt_enabled) body.encrypt_key = f.encrypt_key
  return body
}

/** The strategy an instance is edited with: its own, `general` only when it has none. */
export function editedStrategy(strategy: unknown): string {
  return typeof strategy === 'string' && strategy !== '' ? strategy : 'general'
}

/** Whether the drop-down offers this strategy among its own two. */
export function knownStrategy(strategy: string): boolean {
  return strategy === 'general' || strategy === 'file_distribution'
}

/** The table's name for a strategy: one this console does not know shows as the server sent it. */
export function strategyLabel(strategy: unknown): string {
  const s = editedStrategy(strategy)
  if (s === 'general') return '通用验证'
  if (s === 'file_distribution') return '下发文件专用'
  return s
}
