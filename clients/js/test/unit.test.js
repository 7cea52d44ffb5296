// The client's bookkeeping against a scripted WebSocket: back-off, presence, re-subscription,
// the publish queue and the ways it stops. The real service is in browser.test.js.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { PresenceSet, PushClient, backoffDelay } from '../client.js';

/** A WebSocket whose far end the test plays by hand. */
class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 3;
  /** @type {FakeSocket[]} */
  static all = [];

  constructor(url) {
    this.url = url;
    this.readyState = FakeSocket.CONNECTING;
    /** @type {any[]} */
    this.sent = [];
    this.closedWith = null;
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    FakeSocket.all.push(this);
  }
  send(data) {
    assert.equal(this.readyState, FakeSocket.OPEN, 'send on a socket that is not open');
    this.sent.push(JSON.parse(data));
  }
  close(code) {
    this.closedWith = code;
    this.readyState = FakeSocket.CLOSED;
  }
  // The service's side.
  accept() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.({});
  }
  deliver(msg) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
  drop(code = 1006, reason = '') {
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({ code, reason });
  }
  refuse() {
    this.onerror?.({});
    this.drop(1006);
  }
}

const fast = { minDelay: 1, maxDelay: 4, drainDelay: 1 };

function makeClient(opts = {}) {
  FakeSocket.all = [];
  const client = new PushClient({ url: 'ws://pod/ws', token: 't', WebSocket: FakeSocket, ...fast, ...opts });
  const events = [];
  for (const e of ['open', 'close', 'stopped', 'message', 'join', 'leave', 'presence', 'error']) {
    client.on(e, (d) => events.push([e, d]));
  }
  return { client, events };
}

/** The socket the client opens next, once it has opened it. */
async function nextSocket(count) {
  for (let i = 0; i < 1000 && FakeSocket.all.length < count; i++) {
    await new Promise((r) => setTimeout(r, 1));
  }
  assert.equal(FakeSocket.all.length, count, 'the client did not open another socket');
  return FakeSocket.all[count - 1];
}

describe('backoffDelay', () => {
  const opts = { minDelay: 100, maxDelay: 1000, factor: 2, jitter: 0.5 };
  for (const [attempt, random, want] of [
    [0, 0, 100],
    [0, 0.999999, 50.00005],
    [1, 0, 200],
    [3, 0, 800],
    [4, 0, 1000], // capped
    [40, 0.5, 750], // capped, then jittered
    [-1, 0, 100],
  ]) {
    test(`attempt ${attempt}, random ${random}`, () => {
      assert.ok(Math.abs(backoffDelay(attempt, opts, () => random) - want) < 1e-6);
    });
  }
  test('no jitter is exact; full jitter may reach zero', () => {
    assert.equal(backoffDelay(2, { ...opts, jitter: 0 }, () => 0.7), 400);
    assert.equal(backoffDelay(2, { ...opts, jitter: 1 }, () => 0), 400);
    assert.ok(backoffDelay(2, { ...opts, jitter: 1 }, () => 0.999) < 1);
  });
});

describe('PresenceSet', () => {
  test('the first fill announces nothing; later fills announce the difference', () => {
    const p = new PresenceSet();
    assert.deepEqual(p.reset(['a', 'b', 'a']), { joined: [], left: [] });
    assert.deepEqual([...p.humans].sort(), ['a', 'b']);
    assert.deepEqual(p.reset(['b', 'c']), { joined: ['c'], left: ['a'] });
    assert.deepEqual(p.reset([]), { joined: [], left: ['b', 'c'] });
  });
  test('join and leave report whether they changed anything', () => {
    const p = new PresenceSet();
    p.reset(['a']);
    assert.equal(p.join('a'), false);
    assert.equal(p.join('b'), true);
    assert.equal(p.leave('c'), false);
    assert.equal(p.leave('a'), true);
    assert.deepEqual([...p.humans], ['b']);
  });
});

describe('PushClient', () => {
  test('token goes into the URL; subscribe resolves with presence; join and leave keep it', async () => {
    const { client, events } = makeClient({ token: 'a b&c', url: 'ws://pod/ws?x=1' });
    client.connect();
    const ws = await nextSocket(1);
    assert.equal(ws.url, 'ws://pod/ws?x=1&token=a%20b%26c');
    const sub = client.subscribe('network:n');
    ws.accept();
    assert.deepEqual(ws.sent, [{ type: 'subscribe', channel: 'network:n' }]);
    ws.deliver({ type: 'subscribed', channel: 'network:n', presence: ['alice', 'bob'] });
    assert.deepEqual([...(await sub)].sort(), ['alice', 'bob']);

    ws.deliver({ type: 'join', channel: 'network:n', humanId: 'carol' });
    ws.deliver({ type: 'join', channel: 'network:n', humanId: 'carol' }); // already there
    ws.deliver({ type: 'leave', channel: 'network:n', humanId: 'bob' });
    ws.deliver({ type: 'leave', channel: 'other', humanId: 'alice' }); // not ours
    ws.deliver({ type: 'message', channel: 'network:n', humanId: 'carol', payload: { text: 'hi' } });
    assert.deepEqual([...client.presence('network:n')].sort(), ['alice', 'carol']);
    const seen = events.filter(([e]) => e !== 'open').map(([e, d]) => [e, d.humanId ?? [...d.presence].sort()]);
    assert.deepEqual(seen, [
      ['presence', ['alice', 'bob']],
      ['join', 'carol'],
      ['presence', ['alice', 'bob', 'carol']],
      ['leave', 'bob'],
      ['presence', ['alice', 'carol']],
      ['message', 'carol'],
    ]);
    assert.deepEqual(events.at(-1)[1].payload, { text: 'hi' });
    // Already confirmed: answered from what is known, nothing sent.
    assert.deepEqual([...(await client.subscribe('network:n'))].sort(), ['alice', 'carol']);
    assert.equal(ws.sent.length, 1);
    client.close();
  });

  test('an unauthorized subscribe rejects and is not kept', async () => {
    const { client, events } = makeClient();
    client.connect();
    const ws = await nextSocket(1);
    ws.accept();
    const sub = client.subscribe('network:secret');
    const pub = client.publish('network:secret', 1); // waits for the subscription
    ws.deliver({ type: 'error', message: 'unauthorized', channel: 'network:secret' });
    await assert.rejects(sub, /unauthorized/);
    await assert.rejects(pub, /unauthorized/);
    assert.deepEqual(client.subscriptions(), []);
    assert.deepEqual(events.at(-1), ['error', { message: 'unauthorized', channel: 'network:secret' }]);
    client.close();
  });

  test('after a drop it re-subscribes every channel, reconciles presence, then sends what waited', async () => {
    const { client, events } = makeClient();
    client.connect();
    const ws = await nextSocket(1);
    ws.accept();
    const a = client.subscribe('network:a');
    const b = client.subscribe('stream:a:s');
    ws.deliver({ type: 'subscribed', channel: 'network:a', presence: ['me', 'bob'] });
    ws.deliver({ type: 'subscribed', channel: 'stream:a:s', presence: ['me'] });
    await Promise.all([a, b]);

    ws.drop(1006);
    const queued = [client.publish('network:a', { n: 1 }), client.publish('stream:a:s'), client.publish('network:a', { n: 2 })];
    const ws2 = await nextSocket(2);
    ws2.accept();
    assert.deepEqual(ws2.sent, [
      { type: 'subscribe', channel: 'network:a' },
      { type: 'subscribe', channel: 'stream:a:s' },
    ]);
    ws2.deliver({ type: 'subscribed', channel: 'stream:a:s', presence: ['me'] });
    // network:a is not confirmed yet, so its messages still wait; the stream's goes.
    assert.deepEqual(ws2.sent.slice(2), [{ type: 'message', channel: 'stream:a:s' }]);
    ws2.deliver({ type: 'subscribed', channel: 'network:a', presence: ['me', 'carol'] });
    assert.deepEqual(ws2.sent.slice(3), [
      { type: 'message', channel: 'network:a', payload: { n: 1 } },
      { type: 'message', channel: 'network:a', payload: { n: 2 } },
    ]);
    await Promise.all(queued);
    const changes = events.filter(([e]) => e === 'join' || e === 'leave').map(([e, d]) => [e, d.humanId, d.reconciled]);
    assert.deepEqual(changes, [
      ['leave', 'bob', true],
      ['join', 'carol', true],
    ]);
    assert.deepEqual([...client.presence('network:a')].sort(), ['carol', 'me']);
    client.close();
  });

  test('publish while disconnected: queued up to the limit, or rejected by option', async () => {
    const { client } = makeClient({ queueLimit: 2 });
    await assert.rejects(client.publish('network:a', 1), /not connected/); // never started
    client.connect();
    const p1 = client.publish('network:a', 1);
    const p2 = client.publish('network:a', 2);
    await assert.rejects(client.publish('network:a', 3), /queue is full/);
    client.close();
    await assert.rejects(p1, /closed/);
    await assert.rejects(p2, /closed/);

    const r = makeClient({ whileDisconnected: 'reject' });
    r.client.connect();
    await assert.rejects(r.client.publish('network:a', 1), /not connected/);
    const ws = await nextSocket(1);
    ws.accept();
    await r.client.publish('network:a', { ok: true });
    assert.deepEqual(ws.sent, [{ type: 'message', channel: 'network:a', payload: { ok: true } }]);
    r.client.close();
    assert.throws(() => new PushClient({ url: 'ws://x', token: 't', whileDisconnected: 'drop', WebSocket: FakeSocket }), /whileDisconnected/);
  });

  test('a payload or channel that cannot be sent is rejected at once and the connection stays', async () => {
    const { client } = makeClient({ maxMessageBytes: 100 });
    client.connect();
    const ws = await nextSocket(1);
    ws.accept();
    const circular = {};
    circular.self = circular;
    const cases = [
      [circular, /payload is not JSON/],
      [10n, /payload is not JSON/],
      ['x'.repeat(100), /over the limit of 100/],
      ['é'.repeat(40), /message of 1\d\d bytes is over the limit/], // counted in bytes, not characters
    ];
    for (const [payload, want] of cases) await assert.rejects(client.publish('network:a', payload), want);
    await assert.rejects(client.subscribe(`network:${'n'.repeat(100)}`), /over the limit of 100/);
    assert.deepEqual(client.subscriptions(), []);
    await client.publish('network:a', 'fits');
    assert.deepEqual(ws.sent, [{ type: 'message', channel: 'network:a', payload: 'fits' }]);
    assert.equal(client.state, 'open');
    client.close();
  });

  test('1001 moves on to the next URL and puts the channels back there', async () => {
    const { client, events } = makeClient({ url: ['ws://a/ws', 'ws://b/ws'] });
    client.connect();
    const ws = await nextSocket(1);
    ws.accept();
    const sub = client.subscribe('network:a');
    ws.deliver({ type: 'subscribed', channel: 'network:a', presence: ['me'] });
    await sub;
    ws.drop(1001, 'going away');
    const ws2 = await nextSocket(2);
    assert.match(ws2.url, /^ws:\/\/b\/ws\?token=t$/);
    ws2.accept();
    assert.deepEqual(ws2.sent, [{ type: 'subscribe', channel: 'network:a' }]);
    assert.deepEqual(events.find(([e]) => e === 'close')[1], { code: 1001, reason: 'going away', wasOpen: true });
    client.close();
  });

  const stops = [
    {
      name: '1008 stops as revoked',
      opts: {},
      run: async (ws) => {
        ws.accept();
        ws.drop(1008, 'session revoked');
      },
      want: { reason: 'revoked', code: 1008, message: 'session revoked' },
    },
    {
      name: 'a first connection refused without checkSession stops as refused',
      opts: {},
      run: async (ws) => ws.refuse(),
      want: { reason: 'refused', code: 1006 },
    },
    {
      name: 'checkSession saying no stops as unauthorized, even after an earlier open',
      opts: { checkSession: async () => false },
      run: async (ws) => {
        ws.accept();
        ws.drop(1006);
        (await nextSocket(2)).refuse();
      },
      want: { reason: 'unauthorized' },
    },
    {
      name: 'a token function that fails stops as unauthorized',
      opts: { token: async () => Promise.reject(new Error('signed out')) },
      run: null,
      want: { reason: 'unauthorized', message: 'Error: signed out' },
    },
  ];
  for (const c of stops) {
    test(c.name, async () => {
      const { client, events } = makeClient(c.opts);
      const sub = client.subscribe('network:a');
      const stopped = new Promise((r) => client.on('stopped', r));
      client.connect();
      if (c.run) await c.run(await nextSocket(1));
      assert.deepEqual(await stopped, c.want);
      assert.equal(client.state, 'stopped');
      await assert.rejects(sub, new RegExp(c.want.reason));
      // Stopped means stopped: no socket is opened afterwards.
      const count = FakeSocket.all.length;
      await new Promise((r) => setTimeout(r, 20));
      assert.equal(FakeSocket.all.length, count);
      assert.equal(events.filter(([e]) => e === 'stopped').length, 1);
    });
  }

  test('checkSession saying yes (or failing) keeps retrying until the service is back', async () => {
    let asked = 0;
    const { client } = makeClient({
      checkSession: () => {
        asked++;
        if (asked === 2) throw new Error('session API down');
        return true;
      },
    });
    client.connect();
    (await nextSocket(1)).refuse();
    (await nextSocket(2)).refuse();
    const ws = await nextSocket(3);
    const sub = client.subscribe('network:a');
    ws.accept();
    ws.deliver({ type: 'subscribed', channel: 'network:a', presence: ['me'] });
    await sub;
    assert.equal(asked, 2);
    assert.equal(client.state, 'open');
    client.close();
  });

  describe('probe tells a refused token from an outage', () => {
    // A service that answers (as the pod does a GET without the upgrade) and a port nobody
    // listens on; each attempt of a plan goes to one or the other, or opens and then drops.
    let service;
    let deadPort;
    const probes = [];
    before(async () => {
      service = http.createServer((req, res) => {
        probes.push(req.url);
        res.writeHead(401, { 'content-type': 'text/plain' }).end('token required\n');
      });
      await new Promise((r) => service.listen(0, '127.0.0.1', r));
      const dead = http.createServer();
      await new Promise((r) => dead.listen(0, '127.0.0.1', r));
      deadPort = dead.address().port;
      await new Promise((r) => dead.close(r));
    });
    after(() => service.close());

    const refused = { reason: 'unauthorized', code: 1006, message: 'the service refused the token' };
    const cases = [
      { name: 'three refusals stop it, from the first connection on', plan: ['up', 'up', 'up'], want: refused },
      { name: 'an unreachable service is retried, even before any open', plan: ['down', 'down', 'down', 'down'], want: null },
      { name: 'an outage between refusals starts the count again', plan: ['up', 'up', 'down', 'up', 'up'], want: null },
      { name: 'an open between refusals starts the count again', plan: ['up', 'up', 'open', 'up', 'up', 'up'], want: refused },
      { name: 'checkSession, when given, decides instead', plan: ['up', 'up', 'up', 'up'], want: null, opts: { checkSession: () => true } },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        probes.length = 0;
        const urls = {
          up: `ws://127.0.0.1:${service.address().port}/ws?x=1`,
          down: `ws://127.0.0.1:${deadPort}/ws`,
        };
        const { client, events } = makeClient({ probe: true, url: (n) => urls[c.plan[n]] ?? urls.up, ...c.opts });
        const stopped = new Promise((r) => client.on('stopped', r));
        client.connect();
        for (const [i, step] of c.plan.entries()) {
          const ws = await nextSocket(i + 1);
          if (step === 'open') {
            ws.accept();
            ws.drop(1006);
          } else {
            ws.refuse();
          }
        }
        if (c.want) {
          assert.deepEqual(await stopped, c.want);
          const count = FakeSocket.all.length;
          await new Promise((r) => setTimeout(r, 20));
          assert.equal(FakeSocket.all.length, count, 'a socket opened after the stop');
        } else {
          await nextSocket(c.plan.length + 1); // still trying
          assert.equal(events.filter(([e]) => e === 'stopped').length, 0);
        }
        // Asked without the token, once per refused attempt to a service that is up.
        const asked = c.opts?.checkSession ? 0 : c.plan.filter((s) => s === 'up').length;
        assert.deepEqual(probes, Array(asked).fill('/ws?x=1'));
        client.close();
      });
    }
  });

  test('unsubscribe rejects what waited, and an answer that crossed it is undone', async () => {
    const { client } = makeClient();
    client.connect();
    const ws = await nextSocket(1);
    ws.accept();
    const sub = client.subscribe('network:a');
    client.unsubscribe('network:a');
    await assert.rejects(sub, /unsubscribed/);
    ws.deliver({ type: 'subscribed', channel: 'network:a', presence: ['me'] });
    assert.deepEqual(ws.sent, [
      { type: 'subscribe', channel: 'network:a' },
      { type: 'unsubscribe', channel: 'network:a' },
      { type: 'unsubscribe', channel: 'network:a' },
    ]);
    assert.deepEqual(client.subscriptions(), []);
    client.close();
  });

  test('bad data from the service is reported and changes nothing', async () => {
    const { client, events } = makeClient();
    client.connect();
    const ws = await nextSocket(1);
    ws.accept();
    const sub = client.subscribe('network:a');
    ws.onmessage({ data: 'not json' });
    ws.deliver(null);
    ws.deliver({ type: 'subscribed', channel: 'network:a', presence: 'me' });
    ws.deliver({ type: 'join', channel: 'network:a', humanId: 7 });
    assert.deepEqual([...(await sub)], []);
    assert.deepEqual([...client.presence('network:a')], []);
    assert.deepEqual(events.find(([e]) => e === 'error')[1], { message: 'undecodable message from the service' });
    assert.equal(client.state, 'open');
    client.close();
  });
});
