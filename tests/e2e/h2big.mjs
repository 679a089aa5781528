// Sends one gRPC request whose message announces SIZE bytes and streams them as fast as the
// server takes them, until the server answers or resets the stream; prints one JSON line with
// the answer and how many bytes went out.
//
//   node h2big.mjs SOCKET_PATH REQUEST_PATH SIZE
import http2 from 'node:http2';
import net from 'node:net';

const [socketPath, requestPath, sizeText] = process.argv.slice(2);
const size = Number(sizeText);
const client = http2.connect('http://localhost', { createConnection: () => net.connect(socketPath) });
const result = { headers: null, trailers: null, rstCode: null, sent: 0, error: null };
const plain = (h) => Object.fromEntries(Object.entries(h).filter(([k]) => typeof k === 'string'));
client.on('error', (e) => { result.error = String(e); });

const req = client.request({ ':method': 'POST', ':path': requestPath, 'content-type': 'application/grpc', te: 'trailers' });
let done = false;
req.on('response', (headers) => { result.headers = plain(headers); });
req.on('trailers', (trailers) => { result.trailers = plain(trailers); done = true; });
req.on('error', (e) => { result.error = String(e); done = true; });
req.on('close', () => {
  done = true;
  result.rstCode = req.rstCode;
  process.stdout.write(JSON.stringify(result) + '\n');
  client.destroy();
});
req.on('data', () => {});

const prefix = Buffer.alloc(5);
prefix.writeUInt32BE(size, 1);
const chunk = Buffer.alloc(1 << 20);
const pump = () => {
  if (result.sent === 0) { req.write(prefix); }
  while (!done && result.sent < size) {
    const n = Math.min(chunk.length, size - result.sent);
    result.sent += n;
    if (!req.write(n === chunk.length ? chunk : chunk.subarray(0, n))) { req.once('drain', pump); return; }
  }
  if (!done) req.end();
};
pump();
