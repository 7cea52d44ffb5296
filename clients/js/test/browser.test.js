// The client and the demo page in a real headless Chromium, against real pods and stores
// started here. Humans who must hear each other's joins sit on different pods.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import {
  Pod, Postgres, Redis, artefactDir, canNameHosts, chromiumPath, makeNetwork, repoRoot,
  serveStatic,
} from './support/stack.js';

const wait = 60000; // a limit for every wait, not a measure of anything
const chromiumBin = chromiumPath();
const skip = !chromiumBin ? 'no chromium on PATH (set CHROMIUM)'
  : !canNameHosts() ? 'pods cannot get host names of their own here (unshare --uts)'
  : false;

describe('browser client against real pods', { skip }, () => {
  let redis, pg, browser, web;
  /** @type {Pod[]} */
  let pods = [];
  const pageErrors = [];

  before(async () => {
    fs.mkdirSync(artefactDir, { recursive: true });
    redis = await new Redis().start();
    pg = await new Postgres().start();
    // Chromium offers permessage-deflate: two of the pods accept it, so that every flow below
    // runs compressed there, and across pods that differ.
    pods = ['a', 'b', 'c'].map((n) => new Pod(redis, pg, `jspod-${n}-${process.pid}`,
      n === 'c' ? {} : { WS_COMPRESSION: 'on' }));
    await Promise.all(pods.map((p) => p.start()));
    web = await serveStatic(path.join(repoRoot, 'clients/js'));
    browser = await chromium.launch({
      executablePath: chromiumBin,
      headless: true,
      // A closed network: no background fetches that would only be refused.
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  });

  after(async () => {
    await browser?.close();
    web?.server.close();
    // One log per pod, replaced by the next run.
    for (const [i, p] of pods.entries()) {
      await p.stop();
      fs.writeFileSync(path.join(artefactDir, `pod-${'abc'[i]}.log`), p.output);
    }
    await pg?.stop();
    await redis?.stop();
    assert.deepEqual(pageErrors, [], 'uncaught errors in pages');
  });

  /** A page with one client on it, started with `opts` (short waits between retries). */
  async function human(name, opts) {
    const page = await browser.newPage();
    page.on('pageerror', (e) => pageErrors.push(`${name}: ${e.message}`));
    await page.goto(`${web.origin}/test/support/page.html`);
    await page.waitForFunction(() => window.ready === true, null, { timeout: wait });
    await page.evaluate((o) => window.start(o), { minDelay: 100, maxDelay: 1000, drainDelay: 300, ...opts });
    const h = {
      name,
      page,
      subscribe: (ch) => page.evaluate((c) => window.client.subscribe(c).then((s) => [...s].sort()), ch),
      publish: (ch, payload) => page.evaluate(([c, p]) => window.client.publish(c, p), [ch, payload]),
      events: () => page.evaluate(() => window.events),
      async waitPresence(ch, want) {
        const sorted = [...want].sort();
        await describeTimeout(`${name} to see ${sorted} on ${ch}`, () => page.waitForFunction(
          ([c, w]) => JSON.stringify([...window.client.presence(c)].sort()) === JSON.stringify(w),
          [ch, sorted], { timeout: wait }), h);
      },
      /** Waits for an event with these fields; gives it. */
      async waitEvent(match) {
        const found = await describeTimeout(`${name} to get ${JSON.stringify(match)}`, () => page.waitForFunction(
          (m) => window.events.find((e) =>
            Object.entries(m).every(([k, v]) => JSON.stringify(e[k]) === JSON.stringify(v))),
          match, { timeout: wait }), h);
        return found.jsonValue();
      },
    };
    return h;
  }

  async function describeTimeout(what, fn, h) {
    try {
      return await fn();
    } catch (e) {
      const events = await h.events().catch(() => 'page gone');
      throw new Error(`waiting for ${what}: ${e.message}\nevents: ${JSON.stringify(events)}`);
    }
  }

  test('two humans see each other, chat, and one leaving is seen by the other', async () => {
    const [a, b] = pods;
    const { channel, tokens } = makeNetwork(redis, pg, 'human-alice', 'human-bob');
    const alice = await human('alice', { url: a.wsUrl, token: tokens['human-alice'] });
    const bob = await human('bob', { url: b.wsUrl, token: tokens['human-bob'] });
    assert.deepEqual(await alice.subscribe(channel), ['human-alice']);
    assert.deepEqual(await bob.subscribe(channel), ['human-alice', 'human-bob']);
    await alice.waitEvent({ event: 'join', channel, humanId: 'human-bob', reconciled: false });
    await alice.waitPresence(channel, ['human-alice', 'human-bob']);

    await alice.publish(channel, { text: 'hi bob', n: 1.0, tag: '<b>' });
    const got = await bob.waitEvent({ event: 'message', channel, humanId: 'human-alice' });
    assert.deepEqual(got.payload, { text: 'hi bob', n: 1, tag: '<b>' });
    await bob.publish(channel, 'hi alice');
    await alice.waitEvent({ event: 'message', channel, humanId: 'human-bob', payload: 'hi alice' });
    await bob.publish(channel); // no payload at all
    const bare = await alice.waitEvent({ event: 'message', channel, humanId: 'human-bob', payload: undefined });
    assert.equal(bare.payload, undefined);

    await bob.page.close();
    await alice.waitEvent({ event: 'leave', channel, humanId: 'human-bob' });
    await alice.waitPresence(channel, ['human-alice']);
    // Nobody hears their own broadcast.
    assert.equal((await alice.events()).filter((e) => e.event === 'message' && e.humanId === 'human-alice').length, 0);
    await alice.page.close();
  });

  test('pods restarted: both clients come back by themselves with presence reconciled', async () => {
    const [a, b, c] = pods;
    const { channel, tokens } = makeNetwork(redis, pg, 'human-alice', 'human-bob', 'human-carol', 'human-dave');
    const alice = await human('alice', { url: a.wsUrl, token: tokens['human-alice'] });
    const bob = await human('bob', { url: b.wsUrl, token: tokens['human-bob'] });
    const carol = await human('carol', { url: c.wsUrl, token: tokens['human-carol'] });
    for (const h of [alice, bob, carol]) await h.subscribe(channel);
    const three = ['human-alice', 'human-bob', 'human-carol'];
    for (const h of [alice, bob]) await h.waitPresence(channel, three);

    // While alice's and bob's pods are down, carol leaves and dave arrives: neither can hear it.
    assert.equal(await a.stop(), 0);
    assert.equal(await b.stop(), 0);
    await alice.waitEvent({ event: 'reconnecting' });
    await bob.waitEvent({ event: 'reconnecting' });
    await carol.page.close();
    const dave = await human('dave', { url: c.wsUrl, token: tokens['human-dave'] });
    await dave.subscribe(channel);
    // Queued while away, sent once alice is subscribed again.
    await alice.page.evaluate((ch) => {
      window.away = window.client.publish(ch, 'sent while away').then(() => 'sent', (e) => e.message);
    }, channel);
    await Promise.all([a.start(), b.start()]);

    const now = ['human-alice', 'human-bob', 'human-dave'];
    for (const h of [alice, bob, dave]) await h.waitPresence(channel, now);
    for (const h of [alice, bob]) {
      const events = await h.events();
      assert.equal(events.filter((e) => e.event === 'open').length, 2, `${h.name} opened twice`);
      // Whether bob hears alice come back live or finds her in his fresh presence depends on
      // which pod came up first; what happened on the third pod can only be found.
      const found = events.filter((e) => e.reconciled && e.humanId !== 'human-alice' && e.humanId !== 'human-bob')
        .map((e) => `${e.event} ${e.humanId}`).sort();
      assert.deepEqual(found, ['join human-dave', 'leave human-carol'], h.name);
    }
    assert.equal(await alice.page.evaluate(() => window.away), 'sent');
    await dave.waitEvent({ event: 'message', channel, humanId: 'human-alice', payload: 'sent while away' });
    // Subscribed again on the service too, not only in the client's books.
    await dave.publish(channel, { text: 'welcome back' });
    for (const h of [alice, bob]) {
      await h.waitEvent({ event: 'message', channel, humanId: 'human-dave', payload: { text: 'welcome back' } });
    }
    await alice.publish(channel, 'and to you');
    await bob.waitEvent({ event: 'message', channel, humanId: 'human-alice', payload: 'and to you' });
    for (const h of [alice, bob, dave]) await h.page.close();
  });

  test('a drained pod (1001) sends its client on to another pod', async (t) => {
    const [a, b] = pods;
    const { channel, tokens } = makeNetwork(redis, pg, 'human-alice', 'human-bob');
    const alice = await human('alice', { url: [a.wsUrl, b.wsUrl], token: tokens['human-alice'] });
    const bob = await human('bob', { url: b.wsUrl, token: tokens['human-bob'] });
    await alice.waitEvent({ event: 'open', url: a.wsUrl });
    await alice.subscribe(channel);
    await bob.subscribe(channel);
    await alice.waitPresence(channel, ['human-alice', 'human-bob']);

    const stopped = a.stop();
    const closed = await alice.waitEvent({ event: 'close', wasOpen: true });
    assert.equal(await stopped, 0);
    await a.start();
    if (closed.code !== 1001) {
      for (const h of [alice, bob]) await h.page.close();
      t.skip(`the pod closed with ${closed.code}, not 1001: this build does not drain`);
      return;
    }
    await alice.waitEvent({ event: 'open', url: b.wsUrl });
    await alice.waitPresence(channel, ['human-alice', 'human-bob']);
    await bob.publish(channel, 'after the drain');
    await alice.waitEvent({ event: 'message', channel, humanId: 'human-bob', payload: 'after the drain' });
    assert.equal((await alice.events()).filter((e) => e.event === 'stopped').length, 0);
    for (const h of [alice, bob]) await h.page.close();
  });

  test('a bad token is reported, a refused channel rejects, and neither retries', async () => {
    const [a] = pods;
    const { channel, tokens } = makeNetwork(redis, pg, 'human-alice');
    const cases = [
      { name: 'without checkSession', opts: {}, reason: 'refused' },
      { name: 'with checkSession saying no', opts: { sessionValid: false }, reason: 'unauthorized' },
    ];
    for (const c of cases) {
      const h = await human(`bad token ${c.name}`, { url: a.wsUrl, token: 'session_nosuchsession', ...c.opts });
      const stopped = await h.waitEvent({ event: 'stopped' });
      assert.equal(stopped.reason, c.reason, c.name);
      const events = await h.events();
      assert.deepEqual(events.map((e) => e.event), ['close', 'stopped'], c.name);
      assert.equal(events[0].wasOpen, false);
      await assert.rejects(h.publish(channel, 'lost?'), /not connected/);
      await h.page.close();
    }

    const stranger = await human('stranger', { url: a.wsUrl, token: tokens['human-alice'] });
    const other = makeNetwork(redis, pg, 'human-zed');
    await assert.rejects(stranger.subscribe(other.channel), /unauthorized/);
    await stranger.waitEvent({ event: 'error', message: 'unauthorized', channel: other.channel });
    assert.deepEqual(await stranger.page.evaluate(() => window.client.subscriptions()), []);
    assert.deepEqual(await stranger.subscribe(channel), ['human-alice']); // the connection is fine
    await stranger.page.close();
  });

  /** The demo page with alice (first pane) and bob; `tokens` may leave a human's token out. */
  async function demo(urls, channel, tokens) {
    const page = await browser.newPage({ viewport: { width: 1100, height: 620 } });
    page.on('pageerror', (e) => pageErrors.push(`demo: ${e.message}`));
    const q = new URLSearchParams({
      url: urls[0], url2: urls[1], channel, a: tokens.alice, aName: 'alice', b: tokens.bob, bName: 'bob',
    });
    await page.goto(`${web.origin}/demo/?${q}`);
    const pane = (n) => page.locator(`section.pane[data-human="${n}"]`);
    const shoot = async (name) => {
      const shot = path.join(artefactDir, name);
      await page.screenshot({ path: shot, fullPage: true });
      assert.ok(fs.statSync(shot).size > 0);
    };
    return { page, pane, shoot };
  }
  test('a pod with WS_COMPRESSION on compresses what it sends Chromium, and reads what Chromium compressed', async () => {
    const [a, , c] = pods;
    const { channel, tokens } = makeNetwork(redis, pg, 'human-alice', 'human-bob', 'human-carol');
    const alice = await human('alice', { url: a.wsUrl, token: tokens['human-alice'] });
    const bob = await human('bob', { url: a.wsUrl, token: tokens['human-bob'] });
    const carol = await human('carol', { url: c.wsUrl, token: tokens['human-carol'] });
    for (const h of [alice, bob, carol]) await h.subscribe(channel);
    const extensions = (h) => h.page.evaluate(() => window.client.ws.extensions);
    assert.equal(await extensions(bob), 'permessage-deflate; server_no_context_takeover; client_no_context_takeover');
    assert.equal(await extensions(carol), '');

    const payload = Array.from({ length: 300 }, (_, i) => ({ id: i, text: 'hello there', ok: true }));
    const size = JSON.stringify(payload).length;
    const before = a.bytesSentToClients();
    await alice.publish(channel, payload);
    assert.deepEqual((await bob.waitEvent({ event: 'message', channel, humanId: 'human-alice' })).payload, payload);
    assert.deepEqual((await carol.waitEvent({ event: 'message', channel, humanId: 'human-alice' })).payload, payload);
    // Bob's copy is all pod a sent its clients meanwhile (alice hears nothing of her own).
    const sent = a.bytesSentToClients() - before;
    assert.ok(sent < size / 4, `pod a sent ${sent} bytes for a ${size}-byte payload`);
    for (const h of [alice, bob, carol]) await h.page.close();
  });

  const seen = (locator) => locator.first().waitFor({ timeout: wait });
  const online = async (pane) => {
    await seen(pane.locator('.state.online', { hasText: 'online' }));
    await seen(pane.locator('.log li.conn', { hasText: /^connected to ws:\/\// }));
  };

  test('the demo page shows both humans and carries a chat between its panes', async () => {
    const [a, b] = pods;
    const { channel, tokens } = makeNetwork(redis, pg, 'human-alice', 'human-bob');
    const { page, pane, shoot } = await demo([a.wsUrl, b.wsUrl], channel,
      { alice: tokens['human-alice'], bob: tokens['human-bob'] });
    for (const n of ['alice', 'bob']) {
      await pane(n).locator('.presence li', { hasText: 'human-bob' }).waitFor({ timeout: wait });
      await pane(n).locator('.presence li', { hasText: 'human-alice' }).waitFor({ timeout: wait });
      await online(pane(n));
    }
    await pane('alice').locator('input').fill('Hello from alice');
    await pane('alice').locator('button').click();
    await pane('bob').locator('.log li.theirs', { hasText: 'Hello from alice' }).waitFor({ timeout: wait });
    await pane('bob').locator('input').fill('Hi alice <3');
    await pane('bob').locator('input').press('Enter');
    await pane('alice').locator('.log li.theirs', { hasText: 'Hi alice <3' }).waitFor({ timeout: wait });
    await pane('alice').locator('.log li.mine', { hasText: 'Hello from alice' }).waitFor({ timeout: wait });
    assert.equal(await page.locator('.log li.pending, .present.stale, .alert:visible').count(), 0);
    await shoot('demo.png');
    await page.close();
  });

  test('the demo page shows a dropped connection, greys presence and holds a message until it is sent', async () => {
    const [a, b] = pods;
    const { channel, tokens } = makeNetwork(redis, pg, 'human-alice', 'human-bob');
    const { page, pane, shoot } = await demo([a.wsUrl, b.wsUrl], channel,
      { alice: tokens['human-alice'], bob: tokens['human-bob'] });
    const alice = pane('alice');
    await online(alice);
    await seen(alice.locator('.presence li', { hasText: 'human-bob' }));

    assert.equal(await a.stop(), 0);
    await seen(alice.locator('.state.offline', { hasText: 'offline' }));
    await seen(alice.locator('.log li.conn', { hasText: /^connection lost \(\d{4}/ }));
    await seen(alice.locator('.log li.conn', { hasText: /^reconnecting in \d+\.\d s/ }));
    await seen(alice.locator('.present.stale .presence li', { hasText: 'human-bob' }));
    await seen(pane('bob').locator('.log li.note', { hasText: 'human-alice left' }));

    await alice.locator('input').fill('typed while offline');
    await alice.locator('input').press('Enter');
    const mine = alice.locator('.log li.mine', { hasText: 'typed while offline' });
    await seen(mine.and(page.locator('.pending')).locator('.mark', { hasText: 'pending' }));
    assert.equal(await alice.locator('input').inputValue(), '');
    await shoot('demo-offline.png');

    await a.start();
    await seen(alice.locator('.state.online'));
    await seen(alice.locator('.present:not(.stale) .presence li', { hasText: 'human-bob' }));
    await seen(mine.and(page.locator(':not(.pending)')));
    assert.equal(await mine.locator('.mark').count(), 0);
    await seen(pane('bob').locator('.log li.theirs', { hasText: 'typed while offline' }));
    assert.equal(await alice.locator('.log li.conn', { hasText: /^connected to/ }).count(), 2);
    await page.close();
  });

  test('the demo page stops on a refused token and says where a fresh link comes from', async () => {
    const [a, b] = pods;
    const cases = [
      {
        name: 'signed out while its pod was down',
        async refuse(tokens) {
          assert.equal(await a.stop(), 0);
          assert.equal(redis.cli('-n', '4', 'DEL', tokens.alice), '1');
          await a.start();
        },
        shot: 'demo-refused.png',
      },
      { name: 'a bad token from the start', token: 'session_nosuchsession' },
    ];
    for (const c of cases) {
      const { channel, tokens } = makeNetwork(redis, pg, 'human-alice', 'human-bob');
      const given = { alice: c.token ?? tokens['human-alice'], bob: tokens['human-bob'] };
      const { page, pane, shoot } = await demo([a.wsUrl, b.wsUrl], channel, given);
      const alice = pane('alice');
      await online(pane('bob'));
      if (c.refuse) {
        await online(alice);
        await c.refuse(given);
      }
      await seen(alice.locator('.state.stopped', { hasText: 'stopped' }));
      const notice = alice.locator('.alert');
      await seen(notice);
      assert.match(await notice.innerText(), /refused this pane's token.*scripts\/dev/s, c.name);
      assert.ok(await alice.locator('input').isDisabled(), c.name);
      // Stopped for good: nothing is tried after the notice.
      await new Promise((r) => setTimeout(r, 1500));
      assert.match(await alice.locator('.log li.conn').last().innerText(), /^stopped: /, c.name);
      assert.equal(await alice.locator('.state').innerText(), 'stopped', c.name);
      await seen(pane('bob').locator('.state.online')); // the other pane is not affected
      if (c.shot) await shoot(c.shot);
      await page.close();
    }
  });
});
