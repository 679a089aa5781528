// A js-libp2p request-response peer: one stream per request, the requester writes its request and
// closes its side, the responder reads to the end (at most 1 MiB), answers and closes. Requests
// are small CBOR items: an array of two, [op (text), payload (byte string)]:
//   "echo"   -> the request itself comes back
//   "big"    -> a CBOR byte string whose whole encoding is N bytes, N the payload as 4 bytes big-endian
//   "silent" -> no answer; the stream stays open until the requester gives up
// JSON-line commands on stdin, events on stdout:
//   {"cmd":"request","addr":..,"protocol":..,"op":..,"size":n,"count":k}
//        k concurrent requests of n bytes in all -> {"event":"responses","ok":k_ok,"bytes":[..],"errors":[..]}
//   {"cmd":"quit"}
// Events: {"event":"ready",..}, {"event":"inbound","protocol":..,"bytes":n},
//         {"event":"inbound_failure","protocol":..,"reason":..}
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const PROTOCOLS = ['/file-push/0.0.2', '/session-establishment/0.0.1']
const REQUEST_LIMIT = 1 << 20
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const STREAM_OPTS = { maxInboundStreams: 256, maxOutboundStreams: 256 }

// PEER_TRANSPORT=quic: QUIC v1 (@chainsafe/libp2p-quic) in place of TCP + Noise + Yamux.
const onQuic = process.env.PEER_TRANSPORT === 'quic'
const node = await createLibp2p({
  addresses: { listen: [onQuic ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0'] },
  transports: [onQuic ? quic() : tcp()],
  connectionEncrypters: onQuic ? [] : [noise()],
  streamMuxers: onQuic ? [] : [yamux()],
  services: { identify: identify() }
})

// CBOR heads in their shortest form (RFC 8949 3.1).
function head (major, n) {
  const m = major << 5
  if (n < 24) return Uint8Array.of(m | n)
  if (n < 0x100) return Uint8Array.of(m | 24, n)
  if (n < 0x10000) return Uint8Array.of(m | 25, n >> 8, n & 0xff)
  return Uint8Array.of(m | 26, (n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff)
}
function concat (parts) {
  const len = parts.reduce((a, p) => a + p.length, 0)
  const b = new Uint8Array(len)
  let o = 0
  for (const p of parts) { b.set(p, o); o += p.length }
  return b
}
function readHead (b, o) {
  const major = b[o] >> 5
  const info = b[o] & 31
  if (info < 24) return { major, n: info, next: o + 1 }
  if (info === 24) return { major, n: b[o + 1], next: o + 2 }
  if (info === 25) return { major, n: (b[o + 1] << 8) | b[o + 2], next: o + 3 }
  if (info === 26) return { major, n: ((b[o + 1] << 24) >>> 0) + (b[o + 2] << 16) + (b[o + 3] << 8) + b[o + 4], next: o + 5 }
  throw new Error('unsupported CBOR head')
}
function encodeRequest (op, payload) {
  const opBytes = new TextEncoder().encode(op)
  return concat([head(4, 2), head(3, opBytes.length), opBytes, head(2, payload.length), payload])
}
function decodeRequest (b) {
  let h = readHead(b, 0)
  if (h.major !== 4 || h.n !== 2) throw new Error('not an array of two')
  const t = readHead(b, h.next)
  if (t.major !== 3) throw new Error('op is not a text')
  const op = new TextDecoder().decode(b.subarray(t.next, t.next + t.n))
  h = readHead(b, t.next + t.n)
  if (h.major !== 2 || h.next + h.n !== b.length) throw new Error('payload is not a byte string to the end')
  return { op, payload: b.subarray(h.next, h.next + h.n) }
}
// A request of exactly `size` bytes (at least the fixed part).
function requestOfSize (op, size) {
  let pad = Math.max(0, size - encodeRequest(op, new Uint8Array(0)).length)
  while (encodeRequest(op, new Uint8Array(pad)).length > size && pad > 0) pad--
  const payload = new Uint8Array(pad)
  for (let i = 0; i < pad; i++) payload[i] = i & 0xff
  return encodeRequest(op, payload)
}
function bigResponse (total) {
  // head 0x5a + 4 length bytes: a byte string of total - 5 bytes
  const n = total - 5
  const b = new Uint8Array(total)
  b.set(head(2, n), 0)
  for (let i = 5; i < total; i++) b[i] = i & 0xff
  return b
}

async function readAll (stream, limit) {
  const parts = []
  let n = 0
  for await (const chunk of stream) {
    const c = chunk.subarray ? chunk.subarray() : chunk
    n += c.length
    if (n > limit) throw new Error(`request exceeds ${limit} bytes`)
    parts.push(c)
  }
  return concat(parts)
}

for (const protocol of PROTOCOLS) {
  await node.handle(protocol, async (stream) => {
    let req
    try {
      req = await readAll(stream, REQUEST_LIMIT)
    } catch (err) {
      out({ event: 'inbound_failure', protocol, reason: String(err?.message ?? err) })
      stream.abort(err)
      return
    }
    out({ event: 'inbound', protocol, bytes: req.length })
    try {
      const { op, payload } = decodeRequest(req)
      let resp
      if (op === 'echo') resp = req
      else if (op === 'big') resp = bigResponse(((payload[0] << 24) >>> 0) + (payload[1] << 16) + (payload[2] << 8) + payload[3])
      else if (op === 'silent') return // never answered; the requester's deadline ends it
      else throw new Error('unknown op ' + op)
      for (let off = 0; off < resp.length; off += 65536) {
        if (!stream.send(resp.subarray(off, Math.min(resp.length, off + 65536)))) await stream.onDrain()
      }
      await stream.close()
    } catch (err) {
      out({ event: 'inbound_failure', protocol, reason: String(err?.message ?? err) })
      stream.abort(err)
    }
  }, STREAM_OPTS)
}

async function request (addr, protocol, op, size) {
  const stream = await node.dialProtocol(multiaddr(addr), protocol, STREAM_OPTS)
  const req = requestOfSize(op, size)
  for (let off = 0; off < req.length; off += 65536) {
    if (!stream.send(req.subarray(off, Math.min(req.length, off + 65536)))) await stream.onDrain()
  }
  const closing = stream.close()
  const resp = await readAll(stream, 16 << 20)
  await closing
  if (resp.length === 0) throw new Error('stream ended without a response')
  return resp.length
}

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  let cmd
  try { cmd = JSON.parse(line) } catch { continue }
  if (cmd.cmd === 'quit') break
  if (cmd.cmd === 'request') {
    const count = cmd.count ?? 1
    const jobs = []
    for (let i = 0; i < count; i++) jobs.push(request(cmd.addr, cmd.protocol, cmd.op, cmd.size).then((n) => ({ n }), (e) => ({ e: String(e?.message ?? e) })))
    const results = await Promise.all(jobs)
    out({ event: 'responses', ok: results.filter(r => r.n !== undefined).length, bytes: results.filter(r => r.n !== undefined).map(r => r.n), errors: results.filter(r => r.e).map(r => r.e) })
  }
}
await node.stop()
process.exit(0)
