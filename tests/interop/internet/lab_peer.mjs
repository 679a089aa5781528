// A js-libp2p peer of the internet lab (tools/internet-lab.sh): a Kademlia DHT server on
// "/ipfs/kad/1.0.0" with kad's default address mapper, an AutoNAT v2 server and client,
// identify (and its push) and ping, over TCP with Noise and Yamux. Start it with
//   node --import ./polyfill.mjs --import ./lab-public.mjs lab_peer.mjs
// so that the lab's wan counts as public. LAB_LISTEN is its listen multiaddr, LAB_ANNOUNCE the
// address it announces (js-libp2p announces only verified addresses otherwise). LAB_RELAY=1 adds
// a Circuit Relay v2 server (its default limits: 2 minutes and 128 KiB per direction). LAB_SEED
// (64 hex digits) makes its Ed25519 identity from that seed, so that a restarted peer keeps its id.
// JSON lines on stdout, commands on stdin:
//   {"cmd":"dial","addr":..}         -> {"event":"dialed"}
//   {"cmd":"findPeer","peerId":..}   -> {"event":"found","addrs":[..]}
//   {"cmd":"closest","peerId":..}    -> {"event":"closest","peers":[..]} (a FIND_NODE lookup)
//   {"cmd":"connections"}            -> {"event":"connections","peers":[..]}
//   {"cmd":"inTable","peerId":..}    -> {"event":"inTable","found":true|false} (its routing table)
//   {"cmd":"push"}                   -> {"event":"pushed"} (a new protocol: an identify push to every peer)
//   {"cmd":"reservations"}           -> {"event":"reservations","peers":[..]} (relay)
//   {"cmd":"quit"}
// A failed command answers {"event":"error","message":..}.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT } from '@libp2p/kad-dht'
import { autoNATv2 } from '@libp2p/autonat-v2'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'
import { peerIdFromString } from '@libp2p/peer-id'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const listen = process.env.LAB_LISTEN
if (!listen) throw new Error('LAB_LISTEN is not set')

const services = {
  identify: identify(),
  identifyPush: identifyPush(),
  ping: ping(),
  autoNAT: autoNATv2(),
  dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false })
}
if (process.env.LAB_RELAY === '1') services.relay = circuitRelayServer()

const seed = process.env.LAB_SEED
if (seed != null && !/^[0-9a-f]{64}$/i.test(seed)) throw new Error('LAB_SEED is not 64 hex digits')
const privateKey = seed ? await generateKeyPairFromSeed('Ed25519', Buffer.from(seed, 'hex')) : undefined

const node = await createLibp2p({
  privateKey,
  addresses: { listen: [listen], announce: process.env.LAB_ANNOUNCE ? [process.env.LAB_ANNOUNCE] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services
})

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

let nudges = 0
const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  let cmd
  try { cmd = JSON.parse(line) } catch { continue }
  try {
    if (cmd.cmd === 'quit') break
    if (cmd.cmd === 'dial') {
      await node.dial(multiaddr(cmd.addr), { signal: AbortSignal.timeout(20000) })
      out({ event: 'dialed' })
    } else if (cmd.cmd === 'findPeer') {
      const info = await node.peerRouting.findPeer(peerIdFromString(cmd.peerId), { signal: AbortSignal.timeout(20000) })
      out({ event: 'found', addrs: info.multiaddrs.map(a => a.toString()) })
    } else if (cmd.cmd === 'closest') {
      const peers = []
      for await (const p of node.peerRouting.getClosestPeers(peerIdFromString(cmd.peerId).toMultihash().bytes, { signal: AbortSignal.timeout(20000) })) peers.push({ id: p.id.toString(), addrs: p.multiaddrs.map(a => a.toString()) })
      out({ event: 'closest', peers })
    } else if (cmd.cmd === 'inTable') {
      const found = await node.services.dht.routingTable.find(peerIdFromString(cmd.peerId))
      out({ event: 'inTable', found: found != null })
    } else if (cmd.cmd === 'peerInfo') {
      const p = await node.peerStore.get(peerIdFromString(cmd.peerId))
      out({ event: 'peerInfo', protocols: p.protocols, addrs: p.addresses.map(a => a.multiaddr.toString()) })
    } else if (cmd.cmd === 'push') {
      // js-libp2p pushes its identify to every connected peer when its protocols change.
      await node.handle(`/lab/nudge/${++nudges}`, async (stream) => { await stream.close() })
      out({ event: 'pushed' })
    } else if (cmd.cmd === 'reservations') {
      out({ event: 'reservations', peers: [...node.services.relay.reservations.keys()].map(p => p.toString()) })
    } else if (cmd.cmd === 'connections') {
      out({ event: 'connections', peers: node.getConnections().map(c => c.remotePeer.toString()) })
    } else {
      out({ event: 'error', message: `unknown command ${cmd.cmd}` })
    }
  } catch (err) {
    out({ event: 'error', message: String(err?.message ?? err) })
  }
}
await node.stop()
process.exit(0)
