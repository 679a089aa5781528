// Runs relay_peer.mjs with js-libp2p counting the benchmarking range 198.18.0.0/15 as public
// (js-libp2p treats every reserved range as private, and DCUtR drops private addresses), so a
// test in a private namespace can give its peers such addresses on loopback. The library's
// private-range list is rewritten as it loads; a changed list fails loudly.
import { register } from 'node:module'
register('./public_range_hooks.mjs', import.meta.url)
await import('./relay_peer.mjs')
