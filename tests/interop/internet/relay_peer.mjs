// js-libp2p peers for the Circuit Relay v2 and DCUtR interoperability tests, on loopback.
// RELAY_ROLE=server: a relay (@libp2p/circuit-relay-v2 server) on 127.0.0.1; RELAY_TTL_MS,
// RELAY_DATA_LIMIT (bytes) and RELAY_DURATION_MS set its reservation lifetime and circuit limits.
// RELAY_ROLE=client (default): a peer with the circuit relay transport and an echo protocol
// "/echo/1.0.0" that also serves relayed (limited) connections; RELAY_LISTEN (a circuit listen
// address) makes it reserve a slot on that relay; PEER_LISTEN (a TCP multiaddr with its port)
// is listened on and announced; DCUTR=1 adds the DCUtR service. Run through public_range.mjs
// for 198.18.0.0/15 to count as public.
// JSON lines on stdout, commands on stdin:
//   {"cmd":"echo","addr":..,"data":..}   -> {"event":"echoed","data":..,"relayed":bool}
//   {"cmd":"reservations"}               -> {"event":"reservations","peers":[..]} (server)
//   {"cmd":"connections"}                -> {"event":"connections","list":[{"peer":..,"addr":..,"limited":bool}]}
//   {"cmd":"dial","addr":..}             -> {"event":"dialed"}
//   {"cmd":"quit"}
// Events: {"event":"ready",..}, {"event":"listening","addrs":[..]} once a circuit address is ours.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const role = process.env.RELAY_ROLE ?? 'client'
const ECHO = '/echo/1.0.0'

const services = { identify: identify(), ping: ping() }
const transports = [tcp()]
const listen = ['/ip4/127.0.0.1/tcp/0']
const announce = []
if (process.env.PEER_LISTEN) {
  listen.push(process.env.PEER_LISTEN)
  announce.push(process.env.PEER_LISTEN)
}
if (role === 'server') {
  const reservations = {}
  if (process.env.RELAY_TTL_MS) reservations.reservationTtl = Number(process.env.RELAY_TTL_MS)
  if (process.env.RELAY_DATA_LIMIT) reservations.defaultDataLimit = BigInt(process.env.RELAY_DATA_LIMIT)
  if (process.env.RELAY_DURATION_MS) reservations.defaultDurationLimit = Number(process.env.RELAY_DURATION_MS)
  services.relay = circuitRelayServer({ reservations })
} else {
  transports.push(circuitRelayTransport())
  if (process.env.RELAY_LISTEN) listen.push(process.env.RELAY_LISTEN)
  if (process.env.DCUTR === '1') services.dcutr = dcutr()
}

const node = await createLibp2p({
  addresses: { listen, announce },
  transports,
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services
})

async function readAll (stream) {
  const chunks = []
  for await (const c of stream) chunks.push(c.subarray ? c.subarray() : c)
  return Buffer.concat(chunks.map(c => Buffer.from(c)))
}

await node.handle(ECHO, async (stream) => {
  const data = await readAll(stream)
  stream.send(data)
  await stream.close()
}, { runOnLimitedConnection: true })

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

if (role !== 'server' && process.env.RELAY_LISTEN) {
  const report = () => {
    const circuit = node.getMultiaddrs().map(a => a.toString()).filter(a => a.includes('/p2p-circuit'))
    if (circuit.length > 0) {
      out({ event: 'listening', addrs: circuit })
      return true
    }
    return false
  }
  if (!report()) {
    const onUpdate = () => { if (report()) node.removeEventListener('self:peer:update', onUpdate) }
    node.addEventListener('self:peer:update', onUpdate)
  }
}

const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  let cmd
  try { cmd = JSON.parse(line) } catch { continue }
  try {
    if (cmd.cmd === 'quit') break
    if (cmd.cmd === 'echo') {
      const stream = await node.dialProtocol(multiaddr(cmd.addr), ECHO, { runOnLimitedConnection: true, signal: AbortSignal.timeout(20000) })
      stream.send(new TextEncoder().encode(cmd.data))
      await stream.close()
      const data = await readAll(stream)
      const conn = node.getConnections().find(c => c.streams.includes(stream)) ?? null
      out({ event: 'echoed', data: data.toString(), relayed: conn ? conn.remoteAddr.toString().includes('/p2p-circuit') : null })
    } else if (cmd.cmd === 'reservations') {
      out({ event: 'reservations', peers: [...node.services.relay.reservations.keys()].map(p => p.toString()) })
    } else if (cmd.cmd === 'connections') {
      out({ event: 'connections', list: node.getConnections().map(c => ({ peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), limited: c.limits != null })) })
    } else if (cmd.cmd === 'dial') {
      await node.dial(multiaddr(cmd.addr))
      out({ event: 'dialed' })
    }
  } catch (err) {
    out({ event: 'error', message: String(err?.message ?? err) })
  }
}
await node.stop()
process.exit(0)
