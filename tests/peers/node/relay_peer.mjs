// A device relay peer for the relay session tests, on the npm `ws` library.
//
// Usage: node relay_peer.mjs CONFIG_FILE
// CONFIG_FILE is JSON: portFile (the listening port is written there), log (a file: one JSON
// line per upgrade, text message and pong received), mode and its settings. Each mode starts
// once the client's first text message (its hello) has arrived:
//   close   answer hello_ack, then close with `code` and `reason`
//   big     send one text message of `size` bytes
//   ping    send a WebSocket ping with `payload`, then close with 1000 once its pong is back
//   sign    relay one e-sign signing with a PIN of its own making to connection `connectionId`;
//           it also plays the local signer (its port in `signerPortFile`, answering signed data).
//           Once the answer's http_end is in, it writes the PIN to `pinFile` and the request's
//           base64 body to `bodyFile`, then closes with 1000
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { WebSocketServer } from 'ws';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const log = (entry) => fs.appendFileSync(config.log, JSON.stringify(entry) + '\n');

const publish = (file, text) => {
  fs.writeFileSync(file + '.tmp', text);
  fs.renameSync(file + '.tmp', file);
};

const pin = 'P' + crypto.randomBytes(8).toString('hex');
const signBody = Buffer.from(JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'tessary/esign_forward',
  params: { op: 'sign', body: { certificateId: 'c1', content: config.loginSentence, password: pin } },
})).toString('base64');
let signer = null;
if (config.mode === 'sign') {
  signer = http.createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end('{"signedData":"c2ln"}');
    });
  });
  signer.listen(0, '127.0.0.1', () => publish(config.signerPortFile, String(signer.address().port)));
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 4 * 1024 * 1024 });
server.on('listening', () => publish(config.portFile, String(server.address().port)));
server.on('connection', (socket, request) => {
  log({ url: request.url, headers: request.headers });
  let greeted = false;
  socket.on('pong', (payload) => {
    log({ pong: payload.toString() });
    socket.close(1000, 'done');
  });
  socket.on('message', (data, isBinary) => {
    if (!isBinary) log({ message: data.toString() });
    if (greeted && config.mode === 'sign' && !isBinary) {
      const frame = JSON.parse(data.toString());
      if (frame.type === 'http_end' && frame.requestId === 'r1') {
        publish(config.pinFile, pin);
        publish(config.bodyFile, signBody);
        socket.close(1000, 'done');
      }
    }
    if (greeted) return;
    greeted = true;
    if (config.mode === 'close') {
      socket.send(JSON.stringify({ type: 'hello_ack', hosted: [] }));
      socket.close(config.code, config.reason);
    } else if (config.mode === 'big') {
      socket.send('x'.repeat(config.size));
    } else if (config.mode === 'ping') {
      socket.ping(config.payload);
    } else if (config.mode === 'sign') {
      socket.send(JSON.stringify({
        type: 'http_request', requestId: 'r1', connectionId: config.connectionId, method: 'POST',
        headers: [['content-type', 'application/json']], body: signBody,
      }));
    }
  });
  socket.on('close', () => {
    if (signer) signer.close();
    server.close(() => process.exit(0));
  });
});
