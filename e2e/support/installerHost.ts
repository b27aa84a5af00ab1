// A download host that is not the management server: HTTPS on a loopback port with the sandbox's
// own certificate (which the shell is told to trust), serving whatever installer the test puts up.
// The sandbox answers an update_url it does not host with an empty sha256, as for any outside host.
import { createServer } from 'node:https'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import type { AddressInfo } from 'node:net'
import type { Sandbox } from './sandbox'

export interface InstallerHost {
  url: string
  /** requests answered so far */
  requests(): number
  serve(bytes: Buffer): void
  close(): Promise<void>
}

export async function hostInstaller(sandbox: Sandbox): Promise<InstallerHost> {
  let body: Buffer = Buffer.alloc(0)
  let count = 0
  const server = createServer({ cert: readFileSync(sandbox.cert), key: readFileSync(path.join(sandbox.dataDir, 'key.pem')) }, (req, res) => {
    count += 1
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length })
    res.end(body)
  })
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => resolve())
  })
  const { port } = server.address() as AddressInfo
  return {
    url: `https://127.0.0.1:${port}/vantory-desktop-9.9.9-linux-x86_64.run`,
    requests: () => count,
    serve: (bytes) => {
      body = bytes
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections()
        server.close(() => resolve())
      }),
  }
}
