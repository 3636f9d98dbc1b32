// Client on node `ws` for the server interoperability tests.
// Usage: node node_echo_client.js URL [--deflate] [--ca FILE]
// Sends text and binary messages of several sizes, checks that each comes back unchanged with its
// type, pings, and closes with 1000. Prints "OK <extensions>" and exits 0 on success, else 1.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const args = process.argv.slice(2);
const url = args[0];
const deflate = args.includes('--deflate');
const caAt = args.indexOf('--ca');
const options = { perMessageDeflate: deflate, maxPayload: 256 * 1024 * 1024 };
if (caAt >= 0) options.ca = fs.readFileSync(args[caAt + 1]);

const sizes = [0, 1, 125, 126, 65535, 65536, 1 << 20];
function textOf(size, seed) {
  const units = ['a', '\u00e9', '\u20ac', '\u{1F600}'];
  let out = '';
  let length = 0;
  for (let i = seed; ; i++) {
    const unit = units[i % 4];
    const n = Buffer.byteLength(unit);
    if (length + n > size) break;
    out += unit;
    length += n;
  }
  return out + 'z'.repeat(size - length);
}
function binaryOf(size, seed) {
  const b = Buffer.alloc(size);
  for (let j = 0; j < size; j++) b[j] = (j * 31 + seed) & 0xff;
  return b;
}
function fail(message) {
  console.log(message);
  process.exit(1);
}

const ws = new WebSocket(url, options);
const expected = [];
ws.on('error', (e) => fail('error: ' + e.message));
ws.on('open', () => {
  sizes.forEach((size, i) => {
    const text = textOf(size, i);
    const data = binaryOf(size, i);
    expected.push({ text: true, value: text }, { text: false, value: data });
    ws.send(text);
    ws.send(data, { binary: true });
  });
});
ws.on('message', (data, isBinary) => {
  const want = expected.shift();
  if (!want) fail('an extra message');
  if (want.text === isBinary) fail('a message came back with another type');
  const same = want.text ? data.toString('utf8') === want.value : Buffer.compare(data, want.value) === 0;
  if (!same) fail('a message of ' + want.value.length + ' came back wrong');
  if (expected.length === 0) ws.ping(Buffer.from('are you there'));
});
ws.on('pong', (data) => {
  if (data.toString() !== 'are you there') fail('pong with another payload');
  ws.close(1000, 'done');
});
ws.on('close', (code) => {
  if (code !== 1000) fail('closed with ' + code);
  if (expected.length !== 0) fail('closed before every echo');
  console.log('OK ' + (ws.extensions || ''));
  process.exit(0);
});
setTimeout(() => fail('timed out'), 60000);
