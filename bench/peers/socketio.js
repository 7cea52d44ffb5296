// Socket.IO 4 peer: rooms as channels. A client emits "subscribe" (acknowledged) to join a
// room and "message" to broadcast a payload to the room's other members; with REDIS_HOST set,
// the Redis adapter carries room broadcasts between server processes.
'use strict';
const http = require('http');
const { Server } = require('socket.io');

async function main() {
  const port = Number(process.env.PORT);
  const server = http.createServer();
  const io = new Server(server, {
    transports: ['websocket'],
    serveClient: false,
    perMessageDeflate: false,
    maxHttpBufferSize: 32768,
  });
  if (process.env.REDIS_HOST) {
    const { createClient } = require('redis');
    const { createAdapter } = require('@socket.io/redis-adapter');
    const pub = createClient({ url: `redis://${process.env.REDIS_HOST}:6379` });
    const sub = pub.duplicate();
    await Promise.all([pub.connect(), sub.connect()]);
    io.adapter(createAdapter(pub, sub));
  }
  io.on('connection', (socket) => {
    socket.on('subscribe', (channel, ack) => {
      socket.join(channel);
      if (typeof ack === 'function') ack('subscribed');
    });
    socket.on('message', (channel, payload) => {
      if (socket.rooms.has(channel)) socket.to(channel).emit('message', channel, payload);
    });
  });
  server.listen(port, '127.0.0.1', () => console.log(`socket.io peer listening on ${port}`));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
