// permessage-deflate against real pods, with Node's `ws` (Debian's node-ws) as the client: what
// is negotiated, that messages both ways arrive whole while far fewer bytes cross the wire, that
// a small message inflating past the 32 KB limit is closed with 1009, and that a pod without
// WS_COMPRESSION declines the offer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Pod, Postgres, Redis, artefactDir, canNameHosts, makeNetwork } from './support/stack.js';

const wsModule = '/usr/share/nodejs/ws';
const skip = !fs.existsSync(wsModule) ? `no ${wsModule} (apt-get install node-ws)`
  : !canNameHosts() ? 'pods cannot get host names of their own here (unshare --uts)'
  : false;
const WebSocket = skip ? null : createRequire(import.meta.url)(wsModule);
const wait = 30000; // a limit for every wait, not a measure of anything

/** A connected client that keeps every message it gets, and how its connection ended. */
async function open(url, token) {
  // ws offers "permessage-deflate; client_max_window_bits" by default, as browsers do.
  const ws = new WebSocket(`${url}?token=${encodeURIComponent(token)}`);
  const c = { ws, got: [], closed: null, waiters: [], extensions: null };
  ws.on('upgrade', (res) => { c.extensions = res.headers['sec-websocket-extensions'] ?? ''; });
  ws.on('message', (data) => {
    c.got.push(JSON.parse(data.toString()));
    c.waiters.forEach((w) => w());
  });
  ws.on('close', (code, reason) => {
    c.closed = { code, reason: reason.toString() };
    c.waiters.forEach((w) => w());
  });
  ws.on('error', () => {});
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
  c.until = (what, cond) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`waiting for ${what}: got ${JSON.stringify(c.got).slice(0, 500)}`)), wait);
    const check = () => {
      if (!cond()) return;
      clearTimeout(timer);
      resolve();
    };
    c.waiters.push(check);
    check();
  });
  c.next = async (type) => {
    await c.until(type, () => c.got.some((m) => m.type === type));
    return c.got.splice(c.got.findIndex((m) => m.type === type), 1)[0];
  };
  return c;
}

describe('permessage-deflate with Node ws', { skip }, () => {
  let redis, pg, on, off;

  before(async () => {
    fs.mkdirSync(artefactDir, { recursive: true });
    redis = await new Redis().start();
    pg = await new Postgres().start();
    on = new Pod(redis, pg, `zpod-on-${process.pid}`, { WS_COMPRESSION: 'on' });
    off = new Pod(redis, pg, `zpod-off-${process.pid}`);
    await Promise.all([on.start(), off.start()]);
  });

  after(async () => {
    for (const [name, p] of [['on', on], ['off', off]]) {
      await p?.stop();
      if (p) fs.writeFileSync(path.join(artefactDir, `pod-deflate-${name}.log`), p.output);
    }
    await pg?.stop();
    await redis?.stop();
  });

  test('negotiated without context takeover; a broadcast goes compressed both ways and arrives whole', async () => {
    const { channel, tokens } = makeNetwork(redis, pg, 'z-alice', 'z-bob');
    const alice = await open(on.wsUrl, tokens['z-alice']);
    const bob = await open(on.wsUrl, tokens['z-bob']);
    for (const c of [alice, bob]) {
      assert.equal(c.extensions,
        'permessage-deflate; server_no_context_takeover; client_no_context_takeover');
      assert.equal(c.ws.extensions, 'permessage-deflate');
      c.ws.send(JSON.stringify({ type: 'subscribe', channel }));
      await c.next('subscribed');
    }
    // A typical JSON payload, large enough that ws compresses what it sends (over 1 KB).
    const payload = Array.from({ length: 200 }, (_, i) => ({ id: i, text: 'hello there', ok: true }));
    const sent = JSON.stringify({ type: 'message', channel, payload });
    for (let round = 0; round < 3; round++) {
      const wrote = alice.ws._socket.bytesWritten;
      const read = bob.ws._socket.bytesRead;
      alice.ws.send(sent);
      const got = await bob.next('message');
      assert.deepEqual(got.payload, payload);
      // Each message on its own (no context kept), yet each far smaller than its text.
      const up = alice.ws._socket.bytesWritten - wrote;
      const down = bob.ws._socket.bytesRead - read;
      assert.ok(up < sent.length / 4, `client to pod: ${up} bytes for ${sent.length}`);
      assert.ok(down < sent.length / 4, `pod to client: ${down} bytes for ${sent.length}`);
    }
    // Answers to one connection go compressed too, when that makes them shorter; short ones
    // as they are.
    alice.ws.send(JSON.stringify({ type: `no-such-type-${'x'.repeat(200)}`, channel }));
    const err = await alice.next('error');
    assert.equal(err.message, `unknown message type: no-such-type-${'x'.repeat(200)}`);
    alice.ws.close();
    bob.ws.close();
  });

  test('a few KB that inflate past 32 KB are closed with 1009 before they are held', async () => {
    const { channel, tokens } = makeNetwork(redis, pg, 'z-carol');
    const carol = await open(on.wsUrl, tokens['z-carol']);
    const wrote = carol.ws._socket.bytesWritten;
    carol.ws.send(JSON.stringify({ type: 'message', channel, payload: 'a'.repeat(1 << 20) }));
    await carol.until('the close', () => carol.closed);
    assert.deepEqual(carol.closed, { code: 1009, reason: 'read limited at 32769 bytes' });
    const up = carol.ws._socket.bytesWritten - wrote;
    assert.ok(up < 8 * 1024, `the bomb took ${up} bytes`);
    assert.ok(on.proc.running, 'the pod is still running');
    assert.doesNotMatch(on.output, /Sanitizer|runtime error/);
  });

  test('a pod without WS_COMPRESSION declines the offer and serves as before', async () => {
    const { channel, tokens } = makeNetwork(redis, pg, 'z-dave');
    const dave = await open(off.wsUrl, tokens['z-dave']);
    assert.equal(dave.extensions, '');
    assert.equal(dave.ws.extensions, '');
    dave.ws.send(JSON.stringify({ type: 'subscribe', channel }));
    assert.deepEqual((await dave.next('subscribed')).presence, ['z-dave']);
    dave.ws.close();
  });
});
