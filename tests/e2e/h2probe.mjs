// Sends one HTTP/2 request as a gRPC client would, but with full control over headers and body
// bytes (empty bodies, compressed flags, odd flag bytes, oversized messages), and prints what
// came back as one JSON line: status, headers, trailers, body length, stream reset code.
//
//   node h2probe.mjs SOCKET_PATH REQUEST_PATH [HEADERS_JSON] < body
import http2 from 'node:http2';
import net from 'node:net';

const [socketPath, requestPath, headersJson] = process.argv.slice(2);
const extraHeaders = headersJson ? JSON.parse(headersJson) : {};

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const body = Buffer.concat(chunks);

const client = http2.connect('http://localhost', { createConnection: () => net.connect(socketPath) });
const result = { status: null, headers: null, trailers: null, bodyLength: 0, rstCode: null, error: null };
const plain = (h) => Object.fromEntries(Object.entries(h).filter(([k]) => typeof k === 'string'));

client.on('error', (e) => { result.error = String(e); });
const req = client.request({
  ':method': 'POST',
  ':path': requestPath,
  'content-type': 'application/grpc',
  te: 'trailers',
  ...extraHeaders,
});
req.on('response', (headers) => {
  result.headers = plain(headers);
  result.status = headers[':status'];
});
req.on('trailers', (trailers) => { result.trailers = plain(trailers); });
req.on('data', (d) => { result.bodyLength += d.length; });
req.on('error', (e) => { result.error = String(e); });
req.on('close', () => {
  result.rstCode = req.rstCode;
  process.stdout.write(JSON.stringify(result) + '\n');
  client.close();
});
req.end(body);
