// js-libp2p peer with @libp2p/mdns for the namespace lab: prints "ready <peer id> <addrs...>",
// then "discovered <peer id> <addr>" for each address of each peer mDNS finds, one line each.
// Queries every QUERY_INTERVAL_MS (default 1000). Ends when stdin closes.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'

const interval = Number(process.env.QUERY_INTERVAL_MS ?? 1000)

const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag: '_p2p._udp.local', interval })]
})

const out = (line) => process.stdout.write(line + '\n')
node.addEventListener('peer:discovery', (evt) => {
  const { id, multiaddrs } = evt.detail
  if (multiaddrs.length === 0) out(`discovered ${id.toString()} -`)
  for (const ma of multiaddrs) out(`discovered ${id.toString()} ${ma.toString()}`)
})

out(`ready ${node.peerId.toString()} ${node.getMultiaddrs().map((a) => a.toString()).join(' ')}`)

process.stdin.on('data', () => {})
process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
