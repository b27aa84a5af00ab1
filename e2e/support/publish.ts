import type { Sandbox } from './sandbox'

/**
 * Uploads an installer and publishes it as the console version `version`, as the superadmin would;
 * `content` for one the shell is to download and verify (signed, for a build with the publisher's key).
 */
export async function publishUpdate(
  sandbox: Sandbox,
  opts: { version: string; force?: boolean; notes?: string; minVersion?: string; content?: Buffer },
): Promise<{ url: string; sha256: string }> {
  const token = await sandbox.tokenFor('superadmin')
  const up = await sandbox.request('POST', '/api/desktop/superadmin/cloud-update/upload', {
    token,
    form: { files: { upload_file: { name: `VantoryDesktop_${opts.version}.exe`, content: opts.content ?? Buffer.from('MZ installer bytes') } } },
  })
  if (up.status !== 200) throw new Error(`installer upload answered ${up.status}: ${JSON.stringify(up.body)}`)
  const push = await sandbox.request('POST', '/api/desktop/superadmin/cloud-update/push', {
    token,
    body: {
      latest_version: opts.version,
      update_url: up.body.url,
      update_content: opts.notes ?? '',
      force_update: opts.force ?? false,
      min_version: opts.minVersion ?? '',
    },
  })
  if (push.status !== 200) throw new Error(`push answered ${push.status}: ${JSON.stringify(push.body)}`)
  return { url: up.body.url as string, sha256: up.body.sha256 as string }
}
