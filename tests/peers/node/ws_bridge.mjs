// A TLS WebSocket peer for the ssh-proxy tests, on the npm `ws` library.
//
// Usage: node ws_bridge.mjs CONFIG_FILE
// CONFIG_FILE is JSON: cert, key (PEM texts), token (the bearer it expects; others get 401),
// log (a file: one JSON line per upgrade and per frame received), portFile (the listening port
// is written there), mode and its settings:
//   refuse        answer the upgrade with `status`
//   close         close at once with `code` (null: a close without code) and `reason`
//   echo          send one text message, then echo every binary message
//   send          send one binary message of `size` bytes
//   silent        accept the upgrade and never write again, not even a close
//   answer-close  accept, and answer the client's close frame with `code` and `reason`
//   relay         pipe binary messages to and from TCP port `relayPort` on 127.0.0.1
// With `plainPort` set, the same process also relays plain TCP from that port to `relayPort`.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { WebSocketServer } from 'ws';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const log = (entry) => fs.appendFileSync(config.log, JSON.stringify(entry) + '\n');

function refuse(socket, status) {
  socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
}

// The upgrade written by hand, then client frames parsed and logged without the library, so
// that nothing is written back unless the mode says so.
function rawAccept(req, socket) {
  const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  let buffer = Buffer.alloc(0);
  socket.on('data', (data) => {
    buffer = Buffer.concat([buffer, data]);
    for (;;) {
      if (buffer.length < 2) return;
      const opcode = buffer[0] & 0x0f;
      let length = buffer[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (buffer.length < 4) return;
        length = buffer.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (buffer.length < 10) return;
        length = Number(buffer.readBigUInt64BE(2));
        at = 10;
      }
      if (buffer.length < at + 4 + length) return;
      const mask = buffer.subarray(at, at + 4);
      const payload = Buffer.from(buffer.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; ++i) payload[i] ^= mask[i % 4];
      buffer = buffer.subarray(at + 4 + length);
      if (opcode === 0x8) {
        log({close: payload.length >= 2 ? payload.readUInt16BE(0) : null, payloadSize: payload.length});
        if (config.mode === 'answer-close') {
          const reason = Buffer.from(config.reason ?? '', 'utf8');
          const frame = Buffer.alloc(4 + reason.length);
          frame[0] = 0x88;
          frame[1] = 2 + reason.length;
          frame.writeUInt16BE(config.code, 2);
          reason.copy(frame, 4);
          socket.end(frame);
        }
      } else if (opcode === 0x2) {
        log({binary: payload.length});
      }
    }
  });
  socket.on('error', () => {});
}

function serve(ws) {
  ws.on('error', () => {});
  ws.on('close', (code, reason) => log({closed: code, reason: reason.toString()}));
  if (config.mode === 'close') {
    if (config.code === null) ws.close();
    else ws.close(config.code, config.reason);
    return;
  }
  if (config.mode === 'echo') {
    ws.send('a text message', {binary: false});
    ws.on('message', (data, isBinary) => {
      log(isBinary ? {binary: data.length} : {text: data.length});
      if (isBinary) ws.send(data, {binary: true});
    });
    return;
  }
  if (config.mode === 'send') {
    ws.send(Buffer.alloc(config.size, 0x61), {binary: true});
    return;
  }
  if (config.mode === 'relay') {
    const tcp = net.connect(config.relayPort, '127.0.0.1');
    tcp.setNoDelay(true);
    ws.on('message', (data, isBinary) => { if (isBinary) tcp.write(data); });
    tcp.on('data', (data) => ws.send(data, {binary: true}));
    tcp.on('end', () => ws.close());
    tcp.on('error', () => ws.terminate());
    ws.on('close', () => tcp.end());
  }
}

const server = https.createServer({cert: config.cert, key: config.key}, (req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({noServer: true, maxPayload: 64 << 20});
server.on('upgrade', (req, socket, head) => {
  log({upgrade: req.url, authorization: req.headers.authorization ?? null,
       protocol: req.headers['sec-websocket-protocol'] ?? null});
  if (req.headers.authorization !== 'Bearer ' + config.token) return refuse(socket, 401);
  if (config.mode === 'refuse') return refuse(socket, config.status);
  if (config.mode === 'silent' || config.mode === 'answer-close') return rawAccept(req, socket);
  wss.handleUpgrade(req, socket, head, serve);
});

let pending = config.plainPort === undefined ? 1 : 2;
const ports = {};
const ready = () => {
  if (--pending === 0) fs.writeFileSync(config.portFile, JSON.stringify(ports));
};
server.listen(0, '127.0.0.1', () => {
  ports.tls = server.address().port;
  ready();
});
if (config.plainPort !== undefined) {
  const plain = net.createServer((client) => {
    client.setNoDelay(true);
    const tcp = net.connect(config.relayPort, '127.0.0.1');
    tcp.setNoDelay(true);
    client.pipe(tcp);
    tcp.pipe(client);
    client.on('error', () => tcp.destroy());
    tcp.on('error', () => client.destroy());
  });
  plain.listen(0, '127.0.0.1', () => {
    ports.plain = plain.address().port;
    ready();
  });
}
