// Real stores and pods for the browser tests, started here and gone with the test process:
// a redis-server on a loopback address of its own, a throwaway PostgreSQL cluster, and
// pusherservice processes each under a host name of its own (two pods need two).
import { spawn, spawnSync } from 'node:child_process';
import { randomInt } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
export const binDir = process.env.PUSHER_BIN_DIR || path.join(repoRoot, 'build/test/bin');
export const artefactDir = process.env.PUSHER_ARTEFACT_DIR || path.join(repoRoot, 'build/test/js');

const isRoot = process.getuid?.() === 0;
const pgBin = '/usr/lib/postgresql/15/bin';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `cond` until it holds; throws with `what` after `timeout` ms. */
export async function until(what, cond, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

/** A child process whose output is kept; it dies with this process (parent-death signal). */
class Child {
  constructor(name, argv, env, { deathSignal = true } = {}) {
    this.name = name;
    this.output = '';
    this.exit = null;
    const wrapped = deathSignal ? ['/usr/bin/setpriv', '--pdeathsig', 'KILL', '--', ...argv] : argv;
    this.proc = spawn(wrapped[0], wrapped.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (d) => {
      this.output += d.toString();
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exit = code ?? 128 + (os.constants.signals[signal] ?? 0);
        resolve(this.exit);
      });
    });
    children.add(this);
  }
  get running() {
    return this.exit === null;
  }
  /** Signals and waits for the exit status; SIGKILL if it takes longer than `timeout`. */
  async stop(signal = 'SIGTERM', timeout = 30000) {
    if (this.running) this.proc.kill(signal);
    const timer = setTimeout(() => this.running && this.proc.kill('SIGKILL'), timeout);
    const code = await this.exited;
    clearTimeout(timer);
    children.delete(this);
    return code;
  }
}

const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.running) c.proc.kill('SIGKILL');
});

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) {
    throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr || r.stdout}`);
  }
  return r.stdout;
}

/** A TCP port below the ephemeral range that nothing listens on at the moment. */
export async function freePort() {
  for (let i = 0; i < 200; i++) {
    const port = randomInt(20000, 32000);
    const ok = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
  throw new Error('no free port');
}

function httpStatus(port, p) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, timeout: 2000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(0));
    req.on('timeout', () => req.destroy());
  });
}

export class Redis {
  async start() {
    for (let i = 0; i < 20; i++) {
      this.host = `127.${randomInt(1, 255)}.${randomInt(1, 255)}.${randomInt(1, 255)}`;
      if (this.ping()) continue; // somebody else's
      this.proc = new Child('redis', ['/usr/bin/redis-server', '--bind', this.host, '--port', '6379',
        '--save', '', '--appendonly', 'no'], {});
      try {
        await until('redis-server', () => this.ping() || !this.proc.running, 10000);
        if (this.proc.running) return this;
      } catch {
        // another address
      }
      await this.proc.stop('SIGKILL');
    }
    throw new Error('could not start redis-server');
  }
  /** A redis-cli command against this server; gives its answer, trimmed. */
  cli(...args) {
    return run('redis-cli', ['-h', this.host, ...args], { timeout: 5000 }).trim();
  }
  ping() {
    const r = spawnSync('redis-cli', ['-h', this.host, 'ping'], { encoding: 'utf8', timeout: 2000 });
    return r.stdout?.trim() === 'PONG';
  }
  async stop() {
    await this.proc?.stop();
  }
}

export class Postgres {
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pusher-js-pg-'));
    fs.chmodSync(this.dir, 0o777);
    if (isRoot) run('chown', ['postgres:postgres', this.dir]);
    const initdb = [`${pgBin}/initdb`, '-D', `${this.dir}/data`, '-A', 'trust', '-U', 'postgres', '-E', 'UTF8', '--no-sync'];
    const asPg = isRoot ? ['runuser', '-u', 'postgres', '--', ...initdb] : initdb;
    run(asPg[0], asPg.slice(1));
    this.port = await freePort();
    // PostgreSQL refuses to run as root; a change of user clears a death signal set before it,
    // so the one setpriv does both.
    const argv = [
      '/usr/bin/setpriv', '--pdeathsig', 'KILL',
      ...(isRoot ? ['--reuid=postgres', '--regid=postgres', '--init-groups'] : []), '--',
      `${pgBin}/postgres`, '-D', `${this.dir}/data`, '-c', 'listen_addresses=127.0.0.1',
      '-p', String(this.port), '-k', this.dir, '-c', 'fsync=off', '-c', 'synchronous_commit=off',
    ];
    this.proc = new Child('postgres', argv, { LANG: 'C.UTF-8' }, { deathSignal: false });
    await until('postgres', () => {
      if (!this.proc.running) throw new Error(`postgres did not start: ${this.proc.output}`);
      return spawnSync('pg_isready', ['-q', '-h', '127.0.0.1', '-p', String(this.port)]).status === 0;
    }, 20000);
    run('psql', ['-q', '-v', 'ON_ERROR_STOP=1', '-X', '-h', '127.0.0.1', '-p', String(this.port),
      '-U', 'postgres', '-d', 'postgres', '-f', path.join(repoRoot, 'db/schema.sql')]);
    return this;
  }
  get url() {
    return `postgres://postgres@127.0.0.1:${this.port}/postgres?sslmode=disable`;
  }
  async stop() {
    await this.proc?.stop('SIGINT');
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

/** Whether pods may get host names of their own here. */
export function canNameHosts() {
  return spawnSync('/usr/bin/unshare', [...unshareArgs(), '/bin/true']).status === 0;
}

function unshareArgs() {
  return isRoot ? ['--uts'] : ['--user', '--map-root-user', '--uts'];
}

/**
 * One pusherservice; stop() and start() again keep its ports, as a restarted pod would.
 * `settings`: more environment for it (WS_COMPRESSION, ...).
 */
export class Pod {
  constructor(redis, pg, hostName, settings = {}) {
    this.redis = redis;
    this.pg = pg;
    this.hostName = hostName;
    this.settings = settings;
    this.logs = '';
  }
  async start() {
    for (let attempt = 1; ; attempt++) {
      const fresh = !this.port;
      if (fresh) {
        this.port = await freePort();
        this.grpcPort = await freePort();
        if (this.port === this.grpcPort) {
          this.port = 0;
          continue;
        }
      }
      const env = {
        PORT: String(this.port),
        GRPC_PORT: String(this.grpcPort),
        REDIS_HOST: this.redis.host,
        CORVEX_POSTGRES_CONNECTION_URL: this.pg.url,
        ASAN_OPTIONS: 'detect_leaks=0',
        PATH: '/usr/bin:/bin:/usr/sbin:/sbin',
        ...this.settings,
      };
      const bin = path.join(binDir, 'pusherservice');
      this.proc = new Child(this.hostName, ['/usr/bin/unshare', ...unshareArgs(), '/bin/sh', '-c',
        `hostname ${this.hostName} && exec ${bin}`], env);
      await until(`pod ${this.hostName}`, async () => !this.proc.running || (await httpStatus(this.port, '/health')) === 200, 30000);
      if (this.proc.running) return this;
      this.logs += this.proc.output;
      // A port taken between the pick and the bind: a fresh pod tries others.
      if (!fresh || attempt === 5 || !this.proc.output.includes('Address already in use')) {
        throw new Error(`pod ${this.hostName} did not start: ${this.proc.output}`);
      }
      this.port = 0;
    }
  }
  get wsUrl() {
    return `ws://127.0.0.1:${this.port}/ws`;
  }
  /** Bytes the pod has sent on its open WebSockets (their TCP counters, as `ss` shows them). */
  bytesSentToClients() {
    const r = spawnSync('ss', ['-tinH', 'state', 'established', `( sport = :${this.port} )`], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`ss: ${r.stderr}`);
    return [...r.stdout.matchAll(/bytes_sent:(\d+)/g)].reduce((sum, m) => sum + Number(m[1]), 0);
  }
  /** SIGTERM (or another signal) and the exit status. */
  async stop(signal = 'SIGTERM') {
    if (!this.proc) return null;
    const code = await this.proc.stop(signal);
    this.logs += this.proc.output;
    this.proc = null;
    return code;
  }
  get output() {
    return this.logs + (this.proc?.output ?? '');
  }
}

/** pusherctl against the test stores; gives what it printed, trimmed. */
export function ctl(redis, pg, ...args) {
  return run(path.join(binDir, 'pusherctl'), args, {
    env: { ...process.env, REDIS_HOST: redis.host, CORVEX_POSTGRES_CONNECTION_URL: pg.url, ASAN_OPTIONS: 'detect_leaks=0' },
  }).trim();
}

/** A network of `admin` with `members`, and a session token for each of them. */
export function makeNetwork(redis, pg, admin, ...members) {
  const id = ctl(redis, pg, 'network', 'create', '--name', 'browser test', '--admin', admin);
  if (members.length) ctl(redis, pg, 'member', 'add', id, ...members);
  const tokens = {};
  for (const h of [admin, ...members]) {
    tokens[h] = ctl(redis, pg, 'session', 'create', '--email', `${h}@example.com`, '--human-id', h);
  }
  return { channel: `network:${id}`, tokens };
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

/** Serves clients/js on a loopback port of the system's choosing. */
export async function serveStatic(root) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = path.join(root, path.normalize(rel));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    if (rel.endsWith('/')) file = path.join(file, 'index.html');
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

/** The Chromium to drive: CHROMIUM if set, else the first on PATH. */
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  return null;
}
