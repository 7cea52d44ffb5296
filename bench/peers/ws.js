// The hand-rolled peer: a minimal ws server speaking the service's JSON protocol. Sessions are
// read from Redis database 4 at the upgrade, presence is a Redis hash per channel (database 5),
// and broadcasts, joins and leaves travel between instances over Redis pub/sub, each event
// marked with its instance so that it is not delivered twice. Channel rights are not checked.
'use strict';
const http = require('http');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');
const { createClient } = require('redis');

const prefix = 'wspeer:';
const pod = process.env.POD_ID || `ws-${process.pid}`;

async function main() {
  const port = Number(process.env.PORT);
  const url = `redis://${process.env.REDIS_HOST}:6379`;
  const sessions = createClient({ url, database: 4 });
  const store = createClient({ url, database: 5 });
  const sub = store.duplicate();
  await Promise.all([sessions.connect(), store.connect(), sub.connect()]);

  const channels = new Map(); // channel id -> Set of sockets
  const deliver = (channel, text, except) => {
    const members = channels.get(channel);
    if (!members) return;
    for (const s of members) if (s !== except) s.send(text);
  };
  const publish = (channel, evt) => {
    store.publish(`${prefix}events:${channel}`, JSON.stringify({ ...evt, podId: pod })).catch(() => {});
  };
  await sub.pSubscribe(`${prefix}events:*`, (raw, name) => {
    const evt = JSON.parse(raw);
    if (evt.podId === pod) return;
    const channel = name.slice(`${prefix}events:`.length);
    const msg = { type: evt.type, channel, humanId: evt.humanId };
    if (evt.type === 'message') msg.payload = evt.payload;
    deliver(channel, JSON.stringify(msg), null);
  });

  const server = http.createServer((req, res) => res.writeHead(404).end());
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 32768 });
  server.on('upgrade', async (req, socket, head) => {
    const token = new URL(req.url, 'http://x').searchParams.get('token');
    let session = null;
    try {
      session = token ? JSON.parse(await sessions.get(token)) : null;
    } catch (e) {
      session = null;
    }
    if (!session) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => serve(ws, session.human_id));
  });

  function serve(ws, humanId) {
    const id = crypto.randomUUID();
    const mine = new Set();
    const field = `${pod}:${id}`;
    ws.on('message', async (data) => {
      let msg;
      try {
        msg = JSON.parse(data);
      } catch (e) {
        ws.send(JSON.stringify({ type: 'error', message: 'invalid message format' }));
        return;
      }
      const channel = msg && msg.channel;
      if (!channel) {
        ws.send(JSON.stringify({ type: 'error', message: 'channel is required' }));
        return;
      }
      const key = `${prefix}ch:${channel}:conns`;
      if (msg.type === 'subscribe') {
        if (!channels.has(channel)) channels.set(channel, new Set());
        channels.get(channel).add(ws);
        mine.add(channel);
        const before = await store.hVals(key);
        await store.hSet(key, field, humanId);
        if (!before.includes(humanId)) publish(channel, { type: 'join', humanId });
        const presence = [...new Set(await store.hVals(key))];
        ws.send(JSON.stringify({ type: 'subscribed', channel, presence }));
      } else if (msg.type === 'unsubscribe') {
        leave(channel);
      } else if (msg.type === 'message') {
        const members = channels.get(channel);
        if (!members) return;
        if (!members.has(ws)) {
          ws.send(JSON.stringify({ type: 'error', message: `not subscribed to channel: ${channel}` }));
          return;
        }
        const out = { type: 'message', channel, humanId };
        if (msg.payload !== undefined) out.payload = msg.payload;
        deliver(channel, JSON.stringify(out), ws);
        publish(channel, { type: 'message', humanId, payload: msg.payload });
      } else {
        ws.send(JSON.stringify({ type: 'error', message: `unknown message type: ${msg.type || ''}` }));
      }
    });
    async function leave(channel) {
      const members = channels.get(channel);
      if (members) {
        members.delete(ws);
        if (members.size === 0) channels.delete(channel);
      }
      mine.delete(channel);
      const key = `${prefix}ch:${channel}:conns`;
      await store.hDel(key, field);
      const left = await store.hVals(key);
      if (!left.includes(humanId)) publish(channel, { type: 'leave', humanId });
      if (left.length === 0) await store.del(key);
    }
    ws.on('close', () => {
      for (const channel of [...mine]) leave(channel).catch(() => {});
    });
  }

  server.listen(port, '127.0.0.1', () => console.log(`ws peer listening on ${port}`));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

process.on('unhandledRejection', (e) => console.error('unhandled:', e && e.message));
