// A js-libp2p peer for interoperability tests: TCP, Noise, Yamux, identify and ping, listening on
// 127.0.0.1 only; with PEER_TRANSPORT=quic it runs on QUIC v1 (@chainsafe/libp2p-quic) instead. It prints JSON lines on stdout and takes JSON-line commands on stdin:
//   {"cmd":"dial","addr":..}                    -> {"event":"dialed","peerId":..,"agent":..,"protocols":[..]} or {"event":"error"}
//   {"cmd":"ping","addr":..}                    -> {"event":"ping","rtt":ms}
//   {"cmd":"echo","addr":..,"streams":n,"bytes":m} -> {"event":"echo","ok":n_good,"ms":..}
//   {"cmd":"handle","protocol":..}             -> {"event":"handled"} (js then pushes identify to its peers)
//   {"cmd":"quit"}
// It serves "/test/echo/1.0.0" (echoes until the writer closes) and prints every identify it gets
// and every connection opened ({"event":"connection","peerId":..,"remoteAddr":..,"direction":..}).
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const ECHO = '/test/echo/1.0.0'
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const onQuic = process.env.PEER_TRANSPORT === 'quic'
const node = await createLibp2p({
  addresses: { listen: [onQuic ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0'] },
  transports: [onQuic ? quic() : tcp()],
  connectionEncrypters: onQuic ? [] : [noise()],
  streamMuxers: onQuic ? [] : [yamux()],
  nodeInfo: { userAgent: 'js-interop-peer/1.0' },
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping() }
})

await node.handle(ECHO, async (stream) => {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk.subarray ? chunk.subarray() : chunk)) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
}, { maxInboundStreams: 512, maxOutboundStreams: 512 })

node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  out({ event: 'connection', peerId: c.remotePeer.toString(), remoteAddr: c.remoteAddr.toString(), direction: c.direction })
})

node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  out({ event: 'identify', peerId: d.peerId.toString(), agent: d.agentVersion, protocolVersion: d.protocolVersion, protocols: d.protocols, observed: d.observedAddr?.toString() })
})

function pattern (n, seed) {
  const b = new Uint8Array(n)
  let x = (seed * 2654435761 + 1) >>> 0
  for (let i = 0; i < n; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; b[i] = x & 0xff }
  return b
}

async function echoRound (addr, size, seed) {
  const stream = await node.dialProtocol(multiaddr(addr), ECHO, { maxOutboundStreams: 512 })
  const data = pattern(size, seed)
  const writer = (async () => {
    for (let off = 0; off < size; off += 65536) {
      if (!stream.send(data.subarray(off, Math.min(size, off + 65536)))) await stream.onDrain()
    }
    await stream.close()
  })()
  const got = new Uint8Array(size)
  let n = 0
  let ok = true
  for await (const chunk of stream) {
    const c = chunk.subarray ? chunk.subarray() : chunk
    if (n + c.length > size) { ok = false; break }
    got.set(c, n)
    n += c.length
  }
  await writer
  if (!ok || n !== size) return false
  for (let i = 0; i < size; i++) if (got[i] !== data[i]) return false
  return true
}

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  let cmd
  try { cmd = JSON.parse(line) } catch { continue }
  try {
    if (cmd.cmd === 'quit') break
    if (cmd.cmd === 'dial') {
      const conn = await node.dial(multiaddr(cmd.addr))
      out({ event: 'dialed', peerId: conn.remotePeer.toString() })
    } else if (cmd.cmd === 'handle') {
      await node.handle(cmd.protocol, async (stream) => { await stream.close() })
      out({ event: 'handled' })
    } else if (cmd.cmd === 'ping') {
      const rtt = await node.services.ping.ping(multiaddr(cmd.addr))
      out({ event: 'ping', rtt })
    } else if (cmd.cmd === 'echo') {
      const start = Date.now()
      const jobs = []
      for (let i = 0; i < cmd.streams; i++) jobs.push(echoRound(cmd.addr, Math.floor(cmd.bytes / cmd.streams), i).catch((e) => { out({ event: 'log', msg: String(e) }); return false }))
      const results = await Promise.all(jobs)
      out({ event: 'echo', ok: results.filter(Boolean).length, ms: Date.now() - start })
    }
  } catch (err) {
    out({ event: 'error', cmd: cmd.cmd, message: String(err?.message ?? err), name: err?.name })
  }
}
await node.stop()
process.exit(0)
