// @ts-check
// A browser (and Node) client for the push service: one WebSocket, channels with their
// presence, broadcasts, and reconnection that puts every channel back by itself.
// No dependencies: it needs only a standard WebSocket.

/**
 * @typedef {'idle' | 'connecting' | 'open' | 'waiting' | 'stopped'} State
 *
 * @typedef {'closed' | 'refused' | 'unauthorized' | 'revoked'} StopReason
 *   closed: close() was called; refused: the first connection never opened and neither
 *   checkSession nor probe was given to tell a bad token from an outage; unauthorized:
 *   checkSession (or the token function, or the probe) said the session is gone; revoked: the
 *   service closed with 1008.
 *
 * @typedef {object} BackoffOptions
 * @property {number} [minDelay] first retry waits up to this many ms (default 500)
 * @property {number} [maxDelay] no retry waits longer than this (default 30000)
 * @property {number} [factor] growth per failed attempt (default 2)
 * @property {number} [jitter] share of each wait that is random, 0..1 (default 0.5)
 *
 * @typedef {object} ClientOptions
 * @property {string | string[] | ((attempt: number) => string)} url
 *   the service's ws:// or wss:// URL of /ws, without the token; a list is tried in turn, one
 *   entry per connection attempt
 * @property {string | (() => string | Promise<string>)} token
 *   the session token, or a function asked for it before every connection attempt
 * @property {'queue' | 'reject'} [whileDisconnected] what publish does while there is no
 *   open connection (default 'queue')
 * @property {number} [queueLimit] most publishes held while disconnected (default 100)
 * @property {number} [maxMessageBytes] longest message the service takes (default 32768): a
 *   longer publish is rejected here rather than having the service close the connection
 * @property {number} [minDelay]
 * @property {number} [maxDelay]
 * @property {number} [factor]
 * @property {number} [jitter]
 * @property {number} [drainDelay] after a close with 1001 the client reconnects within a random
 *   wait of at most this many ms (default 1000), so a drained pod's clients do not all arrive
 *   at once
 * @property {() => boolean | Promise<boolean>} [checkSession] asked when a connection attempt
 *   fails before it opens: false stops the client with 'unauthorized', true (or a throw) means
 *   an outage and the client retries
 * @property {boolean} [probe] when a connection attempt fails before it opens and there is no
 *   checkSession, ask the same URL over plain HTTP, without the token: a service that answers
 *   is up, so it refused the token; one that cannot be reached is an outage. After three
 *   such refusals in a row the client stops with 'unauthorized' (default false)
 * @property {new (url: string) => WebSocket} [WebSocket] the WebSocket class (default: the
 *   global one)
 * @property {() => number} [random] a source of numbers in [0, 1) (default Math.random)
 *
 * @typedef {object} MessageEvent
 * @property {string} channel
 * @property {string} humanId the sender
 * @property {unknown} payload undefined when the sender gave none
 *
 * @typedef {object} PresenceEvent
 * @property {string} channel
 * @property {string} humanId
 * @property {boolean} reconciled true when the change was found by comparing a fresh
 *   "subscribed" answer after a reconnection, rather than announced by the service
 */

/** Close codes with a meaning for the client. */
export const CLOSE_GOING_AWAY = 1001;
export const CLOSE_POLICY = 1008;

/**
 * Failed upgrades, each with the service answering the probe, before a probing client gives
 * up: a pod whose session store is down refuses good tokens too, and a short outage of it
 * should not end every session.
 */
const PROBE_REFUSALS = 3;
const PROBE_TIMEOUT = 5000;

const defaults = {
  whileDisconnected: /** @type {'queue' | 'reject'} */ ('queue'),
  queueLimit: 100,
  maxMessageBytes: 32768,
  minDelay: 500,
  maxDelay: 30000,
  factor: 2,
  jitter: 0.5,
  drainDelay: 1000,
};

/**
 * The wait before retry number `attempt` (0 for the first): exponential, capped, with the
 * `jitter` share of it drawn at random so that clients cut off together spread out.
 * @param {number} attempt
 * @param {BackoffOptions} [opts]
 * @param {() => number} [random]
 * @returns {number} milliseconds, in [base * (1 - jitter), base]
 */
export function backoffDelay(attempt, opts = {}, random = Math.random) {
  const min = opts.minDelay ?? defaults.minDelay;
  const max = opts.maxDelay ?? defaults.maxDelay;
  const factor = opts.factor ?? defaults.factor;
  const jitter = Math.min(1, Math.max(0, opts.jitter ?? defaults.jitter));
  const base = Math.min(max, min * Math.pow(factor, Math.max(0, attempt)));
  return base * (1 - jitter * random());
}

/**
 * Whether anything answers plain HTTP at a WebSocket URL. The answer itself cannot be read
 * across origins (the service sends no CORS headers), and is not needed: after a failed
 * upgrade, a service that answers is one that refused it.
 * @param {string} wsUrl
 * @returns {Promise<boolean>}
 */
async function serviceAnswers(wsUrl) {
  let url;
  try {
    url = new URL(wsUrl);
  } catch {
    return false;
  }
  url.protocol = url.protocol === 'wss:' ? 'https:' : 'http:';
  url.searchParams.delete('token');
  try {
    await fetch(url.href, {
      mode: 'no-cors',
      cache: 'no-store',
      credentials: 'omit',
      signal: AbortSignal.timeout(PROBE_TIMEOUT),
    });
    return true;
  } catch {
    return false; // unreachable, timed out, or blocked: an outage as far as anyone can tell
  }
}

/** @param {string} text @returns {number} its length in UTF-8 */
function byteLength(text) {
  return new TextEncoder().encode(text).length;
}

/**
 * Presence of one channel as a set, kept from "subscribed", "join" and "leave".
 * Each method returns the changes it made, so the caller can announce them.
 */
export class PresenceSet {
  constructor() {
    /** @type {Set<string>} */
    this.humans = new Set();
    /** Whether a "subscribed" answer has filled it at least once. */
    this.known = false;
  }

  /**
   * Replaces the set with a fresh list from the service.
   * @param {string[]} list
   * @returns {{joined: string[], left: string[]}} empty on the first fill: what was never
   *   shown cannot have changed
   */
  reset(list) {
    const fresh = new Set(list);
    const first = !this.known;
    const joined = first ? [] : [...fresh].filter((h) => !this.humans.has(h));
    const left = first ? [] : [...this.humans].filter((h) => !fresh.has(h));
    this.humans = fresh;
    this.known = true;
    return { joined, left };
  }

  /** @param {string} humanId @returns {boolean} whether the set changed */
  join(humanId) {
    if (this.humans.has(humanId)) return false;
    this.humans.add(humanId);
    return true;
  }

  /** @param {string} humanId @returns {boolean} whether the set changed */
  leave(humanId) {
    return this.humans.delete(humanId);
  }
}

/**
 * @typedef {object} Channel
 * @property {PresenceSet} presence
 * @property {boolean} confirmed whether the current connection has its "subscribed" answer
 * @property {Array<{resolve: (p: Set<string>) => void, reject: (e: Error) => void}>} waiters
 *
 * @typedef {object} Outgoing
 * @property {string} channel
 * @property {string} data the encoded message
 * @property {() => void} resolve
 * @property {(e: Error) => void} reject
 */

export class PushClient {
  /** @param {ClientOptions} options */
  constructor(options) {
    if (!options || !options.url) throw new TypeError('url is required');
    if (!options.token) throw new TypeError('token is required');
    const mode = options.whileDisconnected ?? defaults.whileDisconnected;
    if (mode !== 'queue' && mode !== 'reject') {
      throw new TypeError(`whileDisconnected must be 'queue' or 'reject', not ${String(mode)}`);
    }
    /** @private */
    this.opts = { ...defaults, ...options, whileDisconnected: mode };
    /** @private */
    this.WS = options.WebSocket ?? globalThis.WebSocket;
    if (typeof this.WS !== 'function') throw new TypeError('no WebSocket class available');
    /** @private */
    this.random = options.random ?? Math.random;
    /** @type {State} */
    this.state = 'idle';
    /** @private @type {Map<string, Channel>} */
    this.channels = new Map();
    /** @private @type {Outgoing[]} */
    this.outbox = [];
    /** @private @type {Map<string, Set<Function>>} */
    this.listeners = new Map();
    /** @private @type {WebSocket | null} */
    this.ws = null;
    /** @private */
    this.attempt = 0; // failed attempts since the last open, for the back-off
    /** @private */
    this.attempts = 0; // every attempt, to walk a list of URLs
    /** @private */
    this.everOpened = false;
    /** @private */
    this.refusals = 0; // failed upgrades in a row that the probe found the service up for
    /** @private @type {ReturnType<typeof setTimeout> | null} */
    this.timer = null;
    /** @private */
    this.generation = 0; // bumped by stop(), so late callbacks of an old run do nothing
  }

  /**
   * Listens to an event; returns a function that stops listening.
   * Events: 'open' {url}, 'close' {code, reason, wasOpen}, 'reconnecting' {attempt, delay},
   * 'stopped' {reason, code?, message?}, 'message' {channel, humanId, payload},
   * 'join' and 'leave' {channel, humanId, reconciled}, 'presence' {channel, presence},
   * 'error' {message, channel?}.
   * @param {string} event
   * @param {(detail: any) => void} fn
   * @returns {() => void}
   */
  on(event, fn) {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => this.off(event, fn);
  }

  /** @param {string} event @param {(detail: any) => void} fn */
  off(event, fn) {
    this.listeners.get(event)?.delete(fn);
  }

  /** Starts connecting; channels subscribed before are sent once the connection opens. */
  connect() {
    if (this.state !== 'idle' && this.state !== 'stopped') return;
    this.attempt = 0;
    this.everOpened = false;
    this.refusals = 0;
    void this.openSocket();
  }

  /** Closes the connection for good: pending subscribes and queued publishes are rejected. */
  close() {
    this.stop({ reason: 'closed' });
  }

  /**
   * Subscribes to a channel; resolves with its presence once the service accepts, rejects
   * with an Error whose message is "unauthorized" when it refuses. The channel is kept across
   * reconnections until unsubscribe(); one subscribed before connect() is sent on opening.
   * @param {string} channel
   * @returns {Promise<Set<string>>}
   */
  subscribe(channel) {
    if (typeof channel !== 'string' || channel === '') {
      return Promise.reject(new TypeError('channel must be a non-empty string'));
    }
    // Too long a subscribe would have every connection closed as soon as it is sent again.
    const size = byteLength(JSON.stringify({ type: 'subscribe', channel }));
    if (size > this.opts.maxMessageBytes) {
      return Promise.reject(
        new RangeError(`message of ${size} bytes is over the limit of ${this.opts.maxMessageBytes}`),
      );
    }
    let ch = this.channels.get(channel);
    if (ch && ch.confirmed) return Promise.resolve(new Set(ch.presence.humans));
    return new Promise((resolve, reject) => {
      if (!ch) {
        ch = { presence: new PresenceSet(), confirmed: false, waiters: [] };
        this.channels.set(channel, ch);
        if (this.state === 'open') this.send({ type: 'subscribe', channel });
      }
      ch.waiters.push({ resolve, reject });
    });
  }

  /**
   * Leaves a channel: its pending subscribe and its queued publishes are rejected.
   * @param {string} channel
   */
  unsubscribe(channel) {
    const ch = this.channels.get(channel);
    if (!ch) return;
    this.channels.delete(channel);
    const err = new Error('unsubscribed');
    for (const w of ch.waiters) w.reject(err);
    this.dropOutgoing(channel, err);
    if (this.state === 'open') this.send({ type: 'unsubscribe', channel });
  }

  /**
   * Broadcasts a JSON payload to the channel's other subscribers. Resolves once the message
   * is handed to an open connection (the protocol has no acknowledgement); while there is
   * none it is queued (bounded by queueLimit) or rejected, as whileDisconnected says. A
   * message for a channel whose subscription is still on its way waits for it, because the
   * service may handle the two out of order.
   * @param {string} channel
   * @param {unknown} [payload]
   * @returns {Promise<void>}
   */
  publish(channel, payload) {
    if (typeof channel !== 'string' || channel === '') {
      return Promise.reject(new TypeError('channel must be a non-empty string'));
    }
    if (this.state === 'idle' || this.state === 'stopped') {
      return Promise.reject(new Error('client is not connected'));
    }
    let data;
    try {
      data = JSON.stringify({ type: 'message', channel, payload });
    } catch (e) {
      return Promise.reject(new TypeError(`payload is not JSON: ${String(e)}`));
    }
    const size = byteLength(data);
    if (size > this.opts.maxMessageBytes) {
      return Promise.reject(
        new RangeError(`message of ${size} bytes is over the limit of ${this.opts.maxMessageBytes}`),
      );
    }
    if (this.state === 'open' && this.ready(channel)) {
      this.ws?.send(data);
      return Promise.resolve();
    }
    if (this.state !== 'open' && this.opts.whileDisconnected === 'reject') {
      return Promise.reject(new Error('client is not connected'));
    }
    if (this.outbox.length >= this.opts.queueLimit) {
      return Promise.reject(new Error('publish queue is full'));
    }
    return new Promise((resolve, reject) => {
      this.outbox.push({ channel, data, resolve, reject });
    });
  }

  /**
   * The humans present on a channel as last known (a copy).
   * @param {string} channel
   * @returns {Set<string>}
   */
  presence(channel) {
    return new Set(this.channels.get(channel)?.presence.humans ?? []);
  }

  /** @returns {string[]} the channels this client keeps subscribed */
  subscriptions() {
    return [...this.channels.keys()];
  }

  /** @private */
  async openSocket() {
    const gen = this.generation;
    this.state = 'connecting';
    const url = this.nextUrl();
    let token;
    try {
      token = typeof this.opts.token === 'function' ? await this.opts.token() : this.opts.token;
    } catch (e) {
      if (gen === this.generation) this.stop({ reason: 'unauthorized', message: String(e) });
      return;
    }
    if (gen !== this.generation) return;
    const sep = url.includes('?') ? '&' : '?';
    let ws;
    try {
      ws = new this.WS(`${url}${sep}token=${encodeURIComponent(String(token))}`);
    } catch (e) {
      // A malformed URL will not get better by waiting.
      this.stop({ reason: 'refused', message: String(e) });
      return;
    }
    this.ws = ws;
    let opened = false;
    ws.onopen = () => {
      if (ws !== this.ws) return;
      opened = true;
      this.onOpen(url);
    };
    ws.onmessage = (ev) => {
      if (ws === this.ws) this.onData(ev.data);
    };
    ws.onerror = () => {}; // a close event follows with all there is to know
    ws.onclose = (ev) => {
      if (ws !== this.ws) return;
      this.ws = null;
      this.onClose(ev.code, ev.reason, opened, url);
    };
  }

  /** @private @returns {string} */
  nextUrl() {
    const u = this.opts.url;
    const n = this.attempts++;
    if (typeof u === 'function') return u(n);
    if (Array.isArray(u)) return u[n % u.length];
    return u;
  }

  /** @private @param {string} url */
  onOpen(url) {
    this.state = 'open';
    this.everOpened = true;
    this.attempt = 0;
    this.refusals = 0;
    this.emit('open', { url });
    for (const [channel, ch] of this.channels) {
      ch.confirmed = false;
      this.send({ type: 'subscribe', channel });
    }
    this.flush();
  }

  /**
   * @private
   * @param {number} code
   * @param {string} reason
   * @param {boolean} wasOpen
   * @param {string} url
   */
  onClose(code, reason, wasOpen, url) {
    for (const ch of this.channels.values()) ch.confirmed = false;
    this.emit('close', { code, reason, wasOpen });
    if (code === CLOSE_POLICY) {
      this.stop({ reason: 'revoked', code, message: reason });
      return;
    }
    if (!wasOpen) {
      // The browser shows a refused upgrade (401) and an unreachable service alike, as 1006
      // before open: only the app can tell them apart.
      if (this.opts.checkSession) {
        this.askSession();
        return;
      }
      if (this.opts.probe) {
        void this.probeService(url, code);
        return;
      }
      if (!this.everOpened) {
        this.stop({ reason: 'refused', code });
        return;
      }
    }
    if (wasOpen && code === CLOSE_GOING_AWAY) {
      this.attempt = 0;
      this.retryIn(this.random() * this.opts.drainDelay);
      return;
    }
    this.retryIn(backoffDelay(this.attempt++, this.opts, this.random));
  }

  /** @private */
  async askSession() {
    const gen = this.generation;
    this.state = 'waiting';
    let valid = true;
    try {
      valid = (await this.opts.checkSession?.()) !== false;
    } catch {
      valid = true; // the check itself failed: take it for an outage
    }
    if (gen !== this.generation) return;
    if (!valid) {
      this.stop({ reason: 'unauthorized' });
      return;
    }
    this.retryIn(backoffDelay(this.attempt++, this.opts, this.random));
  }

  /** @private @param {string} url @param {number} code */
  async probeService(url, code) {
    const gen = this.generation;
    this.state = 'waiting';
    const answered = await serviceAnswers(url);
    if (gen !== this.generation) return;
    this.refusals = answered ? this.refusals + 1 : 0;
    if (this.refusals >= PROBE_REFUSALS) {
      this.stop({ reason: 'unauthorized', code, message: 'the service refused the token' });
      return;
    }
    this.retryIn(backoffDelay(this.attempt++, this.opts, this.random));
  }

  /** @private @param {number} delay */
  retryIn(delay) {
    this.state = 'waiting';
    this.emit('reconnecting', { attempt: this.attempt, delay });
    const gen = this.generation;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (gen === this.generation) void this.openSocket();
    }, delay);
  }

  /**
   * @private
   * @param {{reason: StopReason, code?: number, message?: string}} detail
   */
  stop(detail) {
    if (this.state === 'stopped' || this.state === 'idle') {
      if (detail.reason === 'closed') return;
    }
    this.generation++;
    this.state = 'stopped';
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      try {
        ws.close(1000);
      } catch {
        // already closing
      }
    }
    const err = new Error(detail.reason);
    const channels = [...this.channels.values()];
    this.channels.clear();
    for (const ch of channels) for (const w of ch.waiters) w.reject(err);
    const outbox = this.outbox;
    this.outbox = [];
    for (const m of outbox) m.reject(err);
    this.emit('stopped', detail);
  }

  /** @private @param {string} channel @returns {boolean} */
  ready(channel) {
    const ch = this.channels.get(channel);
    return !ch || ch.confirmed;
  }

  /** Sends what waited for the connection or for its channel's subscription, in order. @private */
  flush() {
    if (this.state !== 'open') return;
    const keep = [];
    for (const m of this.outbox) {
      if (this.ready(m.channel)) {
        this.ws?.send(m.data);
        m.resolve();
      } else {
        keep.push(m);
      }
    }
    this.outbox = keep;
  }

  /** @private @param {string} channel @param {Error} err */
  dropOutgoing(channel, err) {
    const keep = [];
    for (const m of this.outbox) {
      if (m.channel === channel) m.reject(err);
      else keep.push(m);
    }
    this.outbox = keep;
  }

  /** @private @param {object} msg */
  send(msg) {
    this.ws?.send(JSON.stringify(msg));
  }

  /** @private @param {unknown} data */
  onData(data) {
    let msg;
    try {
      msg = JSON.parse(String(data));
    } catch {
      this.emit('error', { message: 'undecodable message from the service' });
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const channel = typeof msg.channel === 'string' ? msg.channel : '';
    const ch = this.channels.get(channel);
    switch (msg.type) {
      case 'subscribed': {
        if (!ch) {
          // Left before the answer came, and the service may have taken the two in either
          // order: say it once more.
          this.send({ type: 'unsubscribe', channel });
          return;
        }
        ch.confirmed = true;
        const list = Array.isArray(msg.presence) ? msg.presence.map(String) : [];
        const { joined, left } = ch.presence.reset(list);
        for (const humanId of left) this.emit('leave', { channel, humanId, reconciled: true });
        for (const humanId of joined) this.emit('join', { channel, humanId, reconciled: true });
        this.emit('presence', { channel, presence: new Set(ch.presence.humans) });
        const waiters = ch.waiters;
        ch.waiters = [];
        for (const w of waiters) w.resolve(new Set(ch.presence.humans));
        this.flush();
        return;
      }
      case 'message':
        if (ch) this.emit('message', { channel, humanId: msg.humanId, payload: msg.payload });
        return;
      case 'join':
      case 'leave': {
        if (!ch || typeof msg.humanId !== 'string') return;
        const changed =
          msg.type === 'join' ? ch.presence.join(msg.humanId) : ch.presence.leave(msg.humanId);
        if (!changed) return;
        this.emit(msg.type, { channel, humanId: msg.humanId, reconciled: false });
        this.emit('presence', { channel, presence: new Set(ch.presence.humans) });
        return;
      }
      case 'error': {
        const message = typeof msg.message === 'string' ? msg.message : '';
        if (message === 'unauthorized' && ch) {
          this.channels.delete(channel);
          const err = new Error('unauthorized');
          for (const w of ch.waiters) w.reject(err);
          this.dropOutgoing(channel, err);
        }
        this.emit('error', channel ? { message, channel } : { message });
        return;
      }
      default:
        return;
    }
  }

  /** @private @param {string} event @param {unknown} detail */
  emit(event, detail) {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(detail);
      } catch (e) {
        // An app's listener must not break the client; let the error surface on its own.
        queueMicrotask(() => {
          throw e;
        });
      }
    }
  }
}
