// Module loader hook of lab-public.mjs: drops the benchmarking range from js-libp2p's list of
// private ranges.
const MODULE = '/@libp2p/utils/dist/src/private-ip.js'
const ENTRY = /\s*'198\.18\.0\.0\/15',/

export async function load (url, context, nextLoad) {
  const loaded = await nextLoad(url, context)
  if (!url.endsWith(MODULE)) return loaded
  const text = String(loaded.source)
  if (!ENTRY.test(text)) throw new Error(`lab-public: no 198.18.0.0/15 entry in ${url}`)
  return { ...loaded, source: text.replace(ENTRY, '') }
}
