// js-libp2p to js-libp2p single-stream goodput over loopback (TCP + Noise + Yamux, or with
// "quic" QUIC v1 through @chainsafe/libp2p-quic).
//   node --import ./polyfill.mjs bench.mjs [MiB] [quic]
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

const mib = Number(process.argv[2] ?? 256)
const bytes = mib * 1024 * 1024
const onQuic = process.argv[3] === 'quic'
const make = () => createLibp2p(onQuic
  ? { addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] }, transports: [quic()] }
  : {
      addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
      transports: [tcp()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()]
    })
const a = await make()
const b = await make()
await a.handle('/bench/sink/1.0.0', async (stream) => {
  let total = 0
  for await (const chunk of stream) total += chunk.byteLength
  stream.send(new Uint8Array(8))
  await stream.close()
})
const stream = await b.dialProtocol(a.getMultiaddrs()[0], '/bench/sink/1.0.0')
const chunk = new Uint8Array(256 * 1024).fill(0xab)
const start = performance.now()
for (let sent = 0; sent < bytes; sent += chunk.length) {
  if (!stream.send(chunk)) await stream.onDrain()
}
await stream.close()
for await (const _ of stream) break
const secs = (performance.now() - start) / 1000
console.log(JSON.stringify({ bytes, js_mbps: Number((bytes / 1e6 / secs).toFixed(1)) }))
await a.stop()
await b.stop()
process.exit(0)
