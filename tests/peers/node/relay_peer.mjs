// A device relay peer for the relay session tests, on the npm `ws` library.
//
// Usage: node relay_peer.mjs CONFIG_FILE
// CONFIG_FILE is JSON: portFile (the listening port is written there), log (a file: one JSON
// line per upgrade, text message and pong received), mode and its settings. Each mode starts
// once the client's first text message (its hello) has arrived:
//   close   answer hello_ack, then close with `code` and `reason`
//   big     send one text message of `size` bytes
//   ping    send a WebSocket ping with `payload`, then close with 1000 once its pong is back
import fs from 'node:fs';
import { WebSocketServer } from 'ws';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const log = (entry) => fs.appendFileSync(config.log, JSON.stringify(entry) + '\n');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 4 * 1024 * 1024 });
server.on('listening', () => {
  fs.writeFileSync(config.portFile + '.tmp', String(server.address().port));
  fs.renameSync(config.portFile + '.tmp', config.portFile);
});
server.on('connection', (socket, request) => {
  log({ url: request.url, headers: request.headers });
  let greeted = false;
  socket.on('pong', (payload) => {
    log({ pong: payload.toString() });
    socket.close(1000, 'done');
  });
  socket.on('message', (data, isBinary) => {
    if (!isBinary) log({ message: data.toString() });
    if (greeted) return;
    greeted = true;
    if (config.mode === 'close') {
      socket.send(JSON.stringify({ type: 'hello_ack', hosted: [] }));
      socket.close(config.code, config.reason);
    } else if (config.mode === 'big') {
      socket.send('x'.repeat(config.size));
    } else if (config.mode === 'ping') {
      socket.ping(config.payload);
    }
  });
  socket.on('close', () => server.close(() => process.exit(0)));
});
