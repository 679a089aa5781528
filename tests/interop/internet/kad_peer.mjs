// A js-libp2p Kademlia DHT server for interoperability tests: TCP, Noise, Yamux, identify, ping
// and @libp2p/kad-dht on "/ipfs/kad/1.0.0", listening on 127.0.0.1 (or on KAD_LISTEN, a multiaddr,
// inside a lab). Loopback and lab (10/8) addresses count as
// private in js-libp2p, so the DHT keeps private addresses in its answers (the mapper that drops
// public ones), which is what a loopback test needs. JSON lines on stdout, commands on stdin:
//   {"cmd":"dial","addr":..}           -> {"event":"dialed"} or {"event":"error","message":..}
//   {"cmd":"findPeer","peerId":..}     -> {"event":"found","addrs":[..]} or {"event":"error",..}
//   {"cmd":"closest","peerId":..}      -> {"event":"closest","peers":[..]} (a FIND_NODE lookup)
//   {"cmd":"connections"}              -> {"event":"connections","peers":[..]}
//   {"cmd":"quit"}
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, removePublicAddressesMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p({
  addresses: { listen: [process.env.KAD_LISTEN ?? '/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: removePublicAddressesMapper })
  }
})

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  let cmd
  try { cmd = JSON.parse(line) } catch { continue }
  try {
    if (cmd.cmd === 'quit') break
    if (cmd.cmd === 'dial') {
      await node.dial(multiaddr(cmd.addr))
      out({ event: 'dialed' })
    } else if (cmd.cmd === 'findPeer') {
      const info = await node.peerRouting.findPeer(peerIdFromString(cmd.peerId), { signal: AbortSignal.timeout(20000) })
      out({ event: 'found', addrs: info.multiaddrs.map(a => a.toString()) })
    } else if (cmd.cmd === 'closest') {
      const peers = []
      for await (const p of node.peerRouting.getClosestPeers(peerIdFromString(cmd.peerId).toMultihash().bytes, { signal: AbortSignal.timeout(20000) })) peers.push(p.id.toString())
      out({ event: 'closest', peers })
    } else if (cmd.cmd === 'connections') {
      out({ event: 'connections', peers: node.getConnections().map(c => c.remotePeer.toString()) })
    }
  } catch (err) {
    out({ event: 'error', message: String(err?.message ?? err) })
  }
}
await node.stop()
process.exit(0)
