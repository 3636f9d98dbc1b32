// Echo server on node `ws` for the client interoperability tests.
// Prints "PORT <n>" once listening. Every text and binary message comes back with its type.
// /close/<code> closes at once with that code and reason "bye"; /ping pings first and reports
// the pong as the text "pong".
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const deflate = args.includes('--deflate');
const at = (flag) => { const i = args.indexOf(flag); return i >= 0 ? args[i + 1] : undefined; };
const cert = at('--tls-cert');
const key = at('--tls-key');

const options = { perMessageDeflate: deflate, maxPayload: 256 * 1024 * 1024 };
let server;
if (cert) {
  server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
  options.server = server;
} else {
  options.host = '127.0.0.1';
  options.port = 0;
}
const wss = new WebSocketServer(options);
wss.on('connection', (ws, request) => {
  const path = request.url;
  if (path.startsWith('/close/')) {
    ws.close(Number(path.split('/')[2]), 'bye');
    return;
  }
  if (path === '/ping') {
    ws.once('pong', () => ws.send('pong'));
    ws.ping('are you there');
  }
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
const announce = (address) => console.log(`PORT ${address.port}`);
if (server) {
  server.listen(0, '127.0.0.1', () => announce(server.address()));
} else {
  wss.on('listening', () => announce(wss.address()));
}
