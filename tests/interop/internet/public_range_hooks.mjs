// Module hook for public_range.mjs: drops 198.18.0.0/15 from js-libp2p's private ranges.
const MODULE = '/@libp2p/utils/dist/src/private-ip.js'
const ENTRY = "'198.18.0.0/15',"
export async function load (url, context, nextLoad) {
  const loaded = await nextLoad(url, context)
  if (!url.endsWith(MODULE)) return loaded
  const source = String(loaded.source)
  if (!source.includes(ENTRY)) throw new Error(`public_range: ${ENTRY} is not in ${url} any more`)
  return { ...loaded, source: source.replace(ENTRY, '') }
}
