// Load with `node --import ./lab-public.mjs`: js-libp2p then counts the internet lab's wan
// (198.18.0.0/15, tools/internet-lab.sh) as public, so that kad-dht keeps lab addresses in its
// answers and the AutoNAT v2 server dials them. The check is changed as its module loads; the
// files in node_modules stay as they are. Loading fails when the expected text is gone.
import { register } from 'node:module'

register('./lab-public-loader.mjs', import.meta.url)
