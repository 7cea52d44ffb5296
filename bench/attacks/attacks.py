#!/usr/bin/python3
"""The hostile workloads of bench/attacks/run, each beside a probe on an unrelated channel.

`attacks.py run` is the conductor: for each attack it starts a fresh pod, measures the probe
quiet, sets the attack up in worker processes (`attacks.py worker KIND ...`), runs the probe
again while the workers attack, and prints one Markdown row. Standard library only (gRPC comes
from Debian's python3-grpcio); raw sockets, loopback addresses only, every step bounded in count
and time. The stores and the sessions (benchtok0..63 for h0..h63, networks net_c0..net_c999)
are prepared by bench/attacks/run.
"""

import base64
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
PROBE_CHANNEL = "stream:net_c0:probe"
FRESH_CHANNEL = "stream:net_c1:fresh"


# --- WebSocket over a raw socket ---------------------------------------------------------------

# The zero mask is a valid mask (the client must mask, not hide): frames cost a copy, no XOR.
def frame(payload, opcode=1, fin=True):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def text(obj):
    return frame(json.dumps(obj, separators=(",", ":")).encode())


def parse_frames(buf):
    """Whole frames at the front of buf (a bytearray), removed from it: [(opcode, payload)]."""
    out, i, n = [], 0, len(buf)
    while n - i >= 2:
        b1 = buf[i + 1]
        ln, h = b1 & 0x7F, 2
        if ln == 126:
            if n - i < 4:
                break
            ln, h = int.from_bytes(buf[i + 2:i + 4], "big"), 4
        elif ln == 127:
            if n - i < 10:
                break
            ln, h = int.from_bytes(buf[i + 2:i + 10], "big"), 10
        if b1 & 0x80:
            h += 4
        if n - i < h + ln:
            break
        out.append((buf[i] & 0x0F, bytes(buf[i + h:i + h + ln])))
        i += h + ln
    del buf[:i]
    return out


class Conn:
    def __init__(self, sock):
        self.sock, self.buf, self.status, self.closed = sock, bytearray(), None, None
        self.answers = self.errors = 0

    def frames(self, data):
        self.buf += data
        return parse_frames(self.buf)


def upgrade_request(token):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /ws?token={token} HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
            ).encode()


def open_many(port, tokens, src=None, rcvbuf=None, timeout=10.0):
    """Opens one WebSocket per token, all handshakes in flight at once. Returns (conns, stats):
    the upgraded connections and counts of 101s, other statuses, and failures."""
    socks, stats = [], {"upgraded": 0, "refused": {}, "failed": 0}
    for t in tokens:
        s = socket.socket()
        # As browsers do: without it a small write waits for the ACK of the one before, which
        # the pod may delay 40 ms (the probe's first messages all waited so).
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if src:
            s.bind((src, 0))
        s.settimeout(2.0)
        try:
            s.connect((HOST, port))
            s.sendall(upgrade_request(t))
        except OSError:
            stats["failed"] += 1
            s.close()
            continue
        s.setblocking(False)
        socks.append(Conn(s))
    pending = {c.sock.fileno(): c for c in socks}
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        r, _, _ = select.select(list(pending), [], [], 0.2)
        for fd in r:
            c = pending[fd]
            try:
                data = c.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                c.status = "failed"
                del pending[fd]
                continue
            c.buf += data
            end = c.buf.find(b"\r\n\r\n")
            if end >= 0:
                c.status = c.buf[9:12].decode(errors="replace")
                del c.buf[:end + 4]
                del pending[fd]
    out = []
    for c in socks:
        if c.status == "101":
            stats["upgraded"] += 1
            c.sock.setblocking(True)
            out.append(c)
        else:
            if c.status in (None, "failed"):
                stats["failed"] += 1
            else:
                stats["refused"][c.status] = stats["refused"].get(c.status, 0) + 1
            c.sock.close()
    return out, stats


def subscribe_all(conns, channels_of, timeout):
    """Sends every connection's subscribes in one write each, then reads until each has its
    answers ("subscribed" or "error"). Returns (subscribed, errors, error texts seen)."""
    for i, c in enumerate(conns):
        c.want = len(channels_of(i))
        c.sock.sendall(b"".join(text({"type": "subscribe", "channel": ch}) for ch in channels_of(i)))
        c.sock.setblocking(False)
    pending = {c.sock.fileno(): c for c in conns if c.want}
    texts = {}
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        r, _, _ = select.select(list(pending), [], [], 0.5)
        for fd in r:
            c = pending[fd]
            try:
                data = c.sock.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                c.closed = "closed"
                del pending[fd]
                continue
            for op, p in c.frames(data):
                if op == 8:
                    c.closed = close_code(p)
                elif p.startswith(b'{"type":"subscribed"'):
                    c.answers += 1
                elif p.startswith(b'{"type":"error"'):
                    c.errors += 1
                    m = json.loads(p).get("message", "")
                    texts[m] = texts.get(m, 0) + 1
            if c.answers + c.errors >= c.want or c.closed:
                del pending[fd]
    for c in conns:
        c.sock.setblocking(True)
    return sum(c.answers for c in conns), sum(c.errors for c in conns), texts


def close_code(p):
    return str(int.from_bytes(p[:2], "big")) if len(p) >= 2 else "none"


def drain(conns, until):
    """Reads and drops whatever arrives on conns until the time `until`; counts closes."""
    live = {c.sock.fileno(): c for c in conns}
    for c in conns:
        c.sock.setblocking(False)
    while live and time.monotonic() < until:
        r, _, _ = select.select(list(live), [], [], max(0.0, min(0.2, until - time.monotonic())))
        for fd in r:
            c = live[fd]
            try:
                data = c.sock.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                c.closed = c.closed or "eof"
                del live[fd]
                continue
            for op, p in c.frames(data):
                if op == 8:
                    c.closed = close_code(p)


def pct(xs, q):
    if not xs:
        return None
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


# --- the probe ---------------------------------------------------------------------------------

def probe(a):
    """One sender and one receiver on PROBE_CHANNEL at --rate for --secs; optionally GET /health
    every 20 ms on a new TCP connection and a fresh subscribe (then unsubscribe) every 100 ms on
    a connection of its own. Prints "ready" once set up, then one JSON line of results."""
    port, secs, rate = a["port"], float(a["secs"]), int(a["rate"])
    (tx, rx, fresh), st = open_many(port, ["benchtok1", "benchtok2", "benchtok3"])
    subscribe_all([tx, rx], lambda i: [PROBE_CHANNEL], 10)
    if tx.answers != 1 or rx.answers != 1:
        print(json.dumps({"error": "probe could not subscribe"}), flush=True)
        return
    n = int(secs * rate)
    sent_at, lat, res = {}, [], {}
    done = threading.Event()

    def receive():
        stamp = re.compile(rb'"payload":\{"t":(\d+),"k":(\d+)\}')
        rx.sock.settimeout(0.5)
        while not done.is_set():
            try:
                data = rx.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data:
                res["receiver_closed"] = True
                return
            now = time.monotonic_ns()
            for op, p in rx.frames(data):
                m = stamp.search(p) if op == 1 else None
                if m:
                    lat.append((now - int(m.group(1))) / 1e6)
                    if len(lat) >= n:
                        done.set()

    def drop_echoes():  # whatever the sender is sent must not back up on it
        tx.sock.settimeout(0.5)
        while not done.is_set():
            try:
                if not tx.sock.recv(1 << 16):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    health, health_fail = [], [0]

    def check_health():
        while not done.is_set():
            t0 = time.monotonic()
            try:
                with socket.create_connection((HOST, port), timeout=2) as s:
                    s.sendall(f"GET /health HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n"
                              .encode())
                    got = b""
                    while b"\r\n" not in got:
                        d = s.recv(4096)
                        if not d:
                            break
                        got += d
                    if got.startswith(b"HTTP/1.1 200"):
                        health.append((time.monotonic() - t0) * 1e3)
                    else:
                        health_fail[0] += 1
            except OSError:
                health_fail[0] += 1
            time.sleep(max(0.0, 0.02 - (time.monotonic() - t0)))

    subs, subs_fail = [], [0]

    def fresh_subscribes():
        fresh.sock.settimeout(30)
        while not done.is_set():
            t0 = time.monotonic()
            fresh.sock.sendall(text({"type": "subscribe", "channel": FRESH_CHANNEL}))
            got = None
            try:
                while got is None:
                    data = fresh.sock.recv(1 << 16)
                    if not data:
                        subs_fail[0] += 1
                        return
                    for op, p in fresh.frames(data):
                        if p.startswith(b'{"type":"subscribed"') or p.startswith(b'{"type":"error"'):
                            got = p
            except OSError:
                subs_fail[0] += 1
                return
            if got.startswith(b'{"type":"subscribed"'):
                subs.append((time.monotonic() - t0) * 1e3)
            else:
                subs_fail[0] += 1
            fresh.sock.sendall(text({"type": "unsubscribe", "channel": FRESH_CHANNEL}))
            time.sleep(max(0.0, 0.1 - (time.monotonic() - t0)))

    threads = [threading.Thread(target=receive), threading.Thread(target=drop_echoes)]
    if a.get("health"):
        threads.append(threading.Thread(target=check_health))
    if a.get("fresh"):
        threads.append(threading.Thread(target=fresh_subscribes))
    for t in threads:
        t.daemon = True
        t.start()
    print("ready", flush=True)
    t0 = time.monotonic()
    tx.sock.settimeout(30)
    try:
        for k in range(n):
            delay = t0 + k / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            msg = f'{{"type":"message","channel":"{PROBE_CHANNEL}","payload":{{"t":{time.monotonic_ns()},"k":{k}}}}}'
            tx.sock.sendall(frame(msg.encode()))
    except OSError:
        res["sender_closed"] = True
    sent_for = time.monotonic() - t0
    done.wait(timeout=20)
    done.set()
    res.update(sent=n, sent_for_s=round(sent_for, 2), received=len(lat), p50=pct(lat, 0.5),
               p99=pct(lat, 0.99), max=max(lat) if lat else None)
    if a.get("health"):
        res.update(health_ok=len(health), health_fail=health_fail[0], health_p99=pct(health, 0.99),
                   health_max=max(health) if health else None)
    if a.get("fresh"):
        res.update(fresh_ok=len(subs), fresh_fail=subs_fail[0], fresh_p99=pct(subs, 0.99),
                   fresh_max=max(subs) if subs else None)
    print(json.dumps(res), flush=True)


# --- the attack workers ------------------------------------------------------------------------
# Each prints "ready" (or a JSON line with "error") once set up, waits for "go" on its standard
# input, attacks, and prints one JSON line of what it saw.

def ready_then_go():
    print("ready", flush=True)
    sys.stdin.readline()


def tokens(first, count, humans):
    return [f"benchtok{first + i % humans}" for i in range(count)]


def w_hold(a):
    """--conns connections (tokens from --tok for --humans humans), each subscribed to the
    channels of --chans (a format with {i} for the connection's index and {j} for 0..--per-1);
    at "go" they read for --hold seconds, then all close at once."""
    port, n, per = a["port"], int(a["conns"]), int(a["per"])
    fmt = a["chans"]
    conns, st = open_many(port, tokens(int(a["tok"]), n, int(a["humans"])), src=a.get("src"),
                          timeout=30)
    ok, err, texts = subscribe_all(conns, lambda i: [fmt.format(i=i, j=j) for j in range(per)],
                                   float(a.get("subtimeout", 120)))
    ready_then_go()
    t0 = time.monotonic()
    drain(conns, t0 + float(a.get("hold", 0)))
    closed_by_pod = sum(1 for c in conns if c.closed)
    for c in conns:
        c.sock.close()
    print(json.dumps({"opened": st["upgraded"], "open_failed": st["failed"], "subscribed": ok,
                      "sub_errors": err, "error_texts": texts, "closed_by_pod": closed_by_pod,
                      "closed_at": round(time.monotonic() - t0, 3)}), flush=True)


def w_slow(a):
    """--conns connections with a 4 KiB receive buffer, each subscribed to its own channel
    (network:net_c{i + --base}); after their answers they never read again."""
    port, n, base = a["port"], int(a["conns"]), int(a["base"])
    conns, st = open_many(port, tokens(4, n, 60), src=a.get("src"), rcvbuf=4096)
    ok, err, _ = subscribe_all(conns, lambda i: [f"network:net_c{base + i}"], 30)
    ready_then_go()
    time.sleep(float(a["hold"]))
    # Whether the pod has closed them: what it queued arrives, then the end.
    drain(conns, time.monotonic() + 3)
    print(json.dumps({"opened": st["upgraded"], "subscribed": ok,
                      "closed_by_pod": sum(1 for c in conns if c.closed)}), flush=True)


def w_publish(a):
    """One connection subscribed to --count channels from network:net_c{--base}, broadcasting
    --bytes-byte payloads round robin for --secs seconds as fast as the pod reads them, or at
    --rate broadcasts a second (--tok: its session, benchtok0 by default)."""
    port, n, base, size, secs = (a["port"], int(a["count"]), int(a["base"]), int(a["bytes"]),
                                 float(a["secs"]))
    (c,), _ = open_many(port, [f"benchtok{a.get('tok', 0)}"])
    subscribe_all([c], lambda i: [f"network:net_c{base + j}" for j in range(n)], 30)
    pad = "x" * size
    batch = b"".join(frame(f'{{"type":"message","channel":"network:net_c{base + j}","payload":"{pad}"}}'
                           .encode()) for j in range(n))
    # Its own broadcasts may come back to it: they must not back up on it.
    threading.Thread(target=drain, args=([c], time.monotonic() + secs + 300), daemon=True).start()
    ready_then_go()
    t0, sent, rate = time.monotonic(), 0, float(a.get("rate", 0))
    c.sock.settimeout(1)
    while time.monotonic() - t0 < secs:
        ahead = sent / rate - (time.monotonic() - t0) if rate else 0
        if ahead > 0:
            time.sleep(ahead)
        try:
            c.sock.sendall(batch)
            sent += n
        except socket.timeout:
            continue
        except OSError:
            break
    print(json.dumps({"broadcasts": sent, "secs": round(time.monotonic() - t0, 2)}), flush=True)


def w_conns(a):
    """At "go": opens --conns WebSockets (no subscribe), holds them --hold s, closes them."""
    port, n = a["port"], int(a["conns"])
    ready_then_go()
    t0 = time.monotonic()
    conns, st = open_many(port, tokens(4, n, 60), src=a.get("src"), timeout=float(a["hold"]))
    drain(conns, t0 + float(a["hold"]))
    for c in conns:
        c.sock.close()
    print(json.dumps(st), flush=True)


def w_grpc(a):
    """At "go": --calls concurrent BulkGetPresence calls of --ids channel ids each over 8
    HTTP/2 connections; counts status codes."""
    import grpc

    def varint(v):
        out = b""
        while True:
            b, v = v & 0x7F, v >> 7
            out += bytes([b | (0x80 if v else 0)])
            if not v:
                return out

    ids = [f"network:g{j}".encode() for j in range(int(a["ids"]))]
    req = b"".join(b"\x0a" + varint(len(s)) + s for s in ids)
    opts = [("grpc.max_send_message_length", 64 << 20), ("grpc.max_receive_message_length", 64 << 20),
            ("grpc.use_local_subchannel_pool", 1)]
    chans = [grpc.insecure_channel(a["grpc"], options=opts) for _ in range(8)]
    calls = [ch.unary_unary("/pusher.PusherService/BulkGetPresence") for ch in chans]
    ready_then_go()
    t0 = time.monotonic()
    futs = [calls[i % 8].future(req, timeout=60) for i in range(int(a["calls"]))]
    codes, took = {}, []
    for f in futs:
        try:
            f.result()
            code = "OK"
        except grpc.RpcError as e:
            code = e.code().name
        codes[code] = codes.get(code, 0) + 1
        took.append(time.monotonic() - t0)
    print(json.dumps({"codes": codes, "last_answer_s": round(max(took), 2)}), flush=True)


def w_continuations(a):
    """At "go": one message opened and held open by --frames zero-length continuation frames,
    then ended; reports how the pod answered."""
    port, n = a["port"], int(a["frames"])
    (c,), _ = open_many(port, ["benchtok5"])
    ready_then_go()
    empty = bytes([0x00, 0x80]) + b"\0\0\0\0"
    c.sock.settimeout(10)
    t0, sent = time.monotonic(), 0
    try:
        c.sock.sendall(frame(b'{"type":"bogus"', fin=False))
        for _ in range(n // 10000):
            c.sock.sendall(empty * 10000)
            sent += 10000
        c.sock.sendall(empty * (n % 10000))
        sent += n % 10000
        c.sock.sendall(frame(b"}", opcode=0))
    except OSError as e:
        took = time.monotonic() - t0
        answer = f"write failed after {sent} frames ({e.__class__.__name__})"
    else:
        took = time.monotonic() - t0
        answer = None
    got = []
    deadline = time.monotonic() + 5
    c.sock.settimeout(1)
    while time.monotonic() < deadline and not got:
        try:
            data = c.sock.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError:
            break
        if not data:
            got.append("TCP closed")
            break
        for op, p in c.frames(data):
            got.append(f"close {close_code(p)}" if op == 8 else p.decode(errors="replace")[:80])
    print(json.dumps({"frames_sent": sent, "send_s": round(took, 2), "write_error": answer,
                      "answer": got[0] if got else "nothing in 5 s"}), flush=True)


def w_echoes(a):
    """--conns never-reading connections (4 KiB receive buffer); at "go" each sends --msgs
    messages of 32 KB with a 256-byte unknown type (each answered by an error echoing it), for
    at most --secs seconds."""
    port, n, msgs, secs = a["port"], int(a["conns"]), int(a["msgs"]), float(a["secs"])
    conns, _ = open_many(port, tokens(4, n, 60), src=a.get("src"), rcvbuf=4096)
    kind = "e" * 256
    one = frame(json.dumps({"type": kind, "pad": "p" * (32000 - 300)}).encode())
    ready_then_go()
    t0, sent = time.monotonic(), [0] * n
    blob = one * 20
    live = {c.sock.fileno(): (k, c, memoryview(blob), 0) for k, c in enumerate(conns)}
    for c in conns:
        c.sock.setblocking(False)
    while live and time.monotonic() - t0 < secs:
        _, w, _ = select.select([], list(live), [], 0.2)
        for fd in w:
            k, c, view, off = live[fd]
            try:
                off += c.sock.send(view[off:])
            except BlockingIOError:
                continue
            except OSError:
                del live[fd]
                continue
            if off == len(view):
                sent[k] += 20
                off = 0
                if sent[k] >= msgs:
                    del live[fd]
                    continue
            live[fd] = (k, c, view, off)
    drain(conns, time.monotonic() + 2)
    print(json.dumps({"sent_messages": sum(sent), "secs": round(time.monotonic() - t0, 2),
                      "closed_by_pod": sum(1 for c in conns if c.closed)}), flush=True)


def w_pings(a):
    """One connection subscribed to network:net_c{--chan} (a "publish" worker broadcasts there);
    at "go" a forked process pings on it as fast as it can for --secs while this one reads
    everything: pongs must come back in order, one per ping."""
    port, secs, ch = a["port"], float(a["secs"]), f"network:net_c{a['chan']}"
    (c,), _ = open_many(port, ["benchtok6"])
    subscribe_all([c], lambda i: [ch], 10)
    ready_then_go()
    rd, wr = os.pipe()
    if os.fork() == 0:
        os.close(rd)
        k, t0 = 0, time.monotonic()
        c.sock.settimeout(5)
        while time.monotonic() - t0 < secs:
            try:
                c.sock.sendall(b"".join(frame(b"%d" % i, opcode=9) for i in range(k, k + 500)))
            except OSError:
                break
            k += 500
        os.write(wr, b"%d" % k)
        os._exit(0)
    os.close(wr)
    seen = {"pongs": 0, "in_order": True, "broadcasts": 0, "closed": None}
    pings, want, buf = None, 0, bytearray()
    c.sock.settimeout(0.5)
    t0 = time.monotonic()
    while time.monotonic() - t0 < secs + 5:
        if pings is None and select.select([rd], [], [], 0)[0]:
            pings = int(os.read(rd, 64) or b"0")
        if pings is not None and seen["pongs"] >= pings:
            break
        try:
            data = c.sock.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            data = b""
        if not data:
            seen["closed"] = "TCP closed"
            break
        buf += data
        # Counting in place: this reader must keep up with the pod.
        i, n = 0, len(buf)
        while n - i >= 2:
            ln, h = buf[i + 1] & 0x7F, 2
            if ln == 126:
                if n - i < 4:
                    break
                ln, h = (buf[i + 2] << 8) | buf[i + 3], 4
            elif ln == 127:
                if n - i < 10:
                    break
                ln, h = int.from_bytes(buf[i + 2:i + 10], "big"), 10
            if n - i < h + ln:
                break
            op = buf[i] & 0x0F
            if op == 10:
                if int(buf[i + h:i + h + ln]) != want:
                    seen["in_order"] = False
                want = int(buf[i + h:i + h + ln]) + 1
                seen["pongs"] += 1
            elif op == 1:
                seen["broadcasts"] += 1
            elif op == 8:
                seen["closed"] = f"close {close_code(bytes(buf[i + h:i + h + ln]))}"
            i += h + ln
        del buf[:i]
    os.wait()
    if pings is None:
        pings = int(os.read(rd, 64) or b"0")
    seen["pings"] = pings
    print(json.dumps(seen), flush=True)


WORKERS = {"hold": w_hold, "slow": w_slow, "publish": w_publish, "conns": w_conns,
           "grpc": w_grpc, "continuations": w_continuations, "echoes": w_echoes,
           "pings": w_pings}


# --- the conductor -----------------------------------------------------------------------------

ENV = {}  # SVC, OUT, REDIS_HOST, PGURL, SRVCPUS, LOADCPUS, PROBECPU


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def redis(*args):
    subprocess.run(["redis-cli", "-h", ENV["REDIS_HOST"], *args], stdout=subprocess.DEVNULL,
                   check=False)


def http_get(port, path, timeout=5):
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
        got = b""
        while True:
            d = s.recv(1 << 16)
            if not d:
                return got
            got += d


LIVE = []  # pods to stop on the way out
SPAWNED = []  # probes and workers, ended with their attack


class Pod:
    def __init__(self, name, port, env=None, nofile=None):
        redis("-n", "0", "FLUSHDB")
        redis("-n", "5", "FLUSHDB")
        self.port, self.name = port, name
        e = dict(os.environ, PORT=str(port), GRPC_PORT=str(port + 1), REDIS_HOST=ENV["REDIS_HOST"],
                 CORVEX_POSTGRES_CONNECTION_URL=ENV["PGURL"], DRAIN_SECONDS="0", **(env or {}))
        cmd = ["nice", "-n", "-15", "taskset", "-c", ENV["SRVCPUS"], ENV["SVC"]]
        if nofile:
            cmd = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + cmd
        self.logf = open(os.path.join(ENV["OUT"], f"pod-{name}.log"), "w")
        self.proc = subprocess.Popen(cmd, env=e, stdout=self.logf, stderr=subprocess.STDOUT)
        LIVE.append(self)
        self.peak = 0
        for _ in range(200):
            if self.proc.poll() is not None:
                raise RuntimeError(f"pod {name} ended at start (see pod-{name}.log)")
            try:
                if http_get(port, "/ready", 1).startswith(b"HTTP/1.1 200"):
                    break
            except OSError:
                pass
            time.sleep(0.05)
        else:
            raise RuntimeError(f"pod {name} not ready (see pod-{name}.log)")
        self.sampling = True
        threading.Thread(target=self.sample, daemon=True).start()

    def status(self, key):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def sample(self):
        while self.sampling:
            self.peak = max(self.peak, self.status("VmRSS"))
            time.sleep(0.05)

    def metrics(self):
        out = {}
        try:
            body = http_get(self.port, "/metrics").split(b"\r\n\r\n", 1)[1].decode()
        except (OSError, IndexError):
            return out
        for line in body.splitlines():
            if line and not line.startswith("#"):
                k, _, v = line.rpartition(" ")
                try:
                    out[k] = float(v)
                except ValueError:
                    pass
        return out

    def stop(self):
        if self in LIVE:
            LIVE.remove(self)
        self.sampling = False
        hwm = self.status("VmHWM")
        alive = self.proc.poll() is None
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.logf.close()
        return max(hwm, self.peak), alive


def spawn(kind, args, cpus):
    cmd = ["nice", "-n", "-15", "taskset", "-c", cpus, sys.executable, os.path.abspath(__file__),
           kind]
    for k, v in args.items():
        if v is True:
            cmd.append(f"--{k}")
        elif v is not None:
            cmd += [f"--{k}", str(v)]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    SPAWNED.append(p)
    return p


def wait_line(p, timeout):
    r, _, _ = select.select([p.stdout], [], [], timeout)
    if not r:
        raise RuntimeError("no answer from a worker in time")
    line = p.stdout.readline()
    if not line:
        raise RuntimeError("a worker ended early")
    return line.strip()


def result(p, timeout):
    line = wait_line(p, timeout)
    p.wait(timeout=30)
    return json.loads(line)


def run_probe(pod, secs, extra, workers=(), lead=1.0, timeout=120):
    """The probe for secs; workers are told "go" lead seconds after it started."""
    pr = spawn("probe", dict(port=pod.port, secs=secs, rate=200, **extra), ENV["PROBECPU"])
    if wait_line(pr, 30) != "ready":
        raise RuntimeError("probe did not start")
    if workers:
        time.sleep(lead)
        for w in workers:
            w.stdin.write("go\n")
            w.stdin.flush()
    got = [result(w, timeout) for w in workers]
    return result(pr, secs + 60), got


def start_workers(specs):
    ws = [spawn(kind, args, ENV["LOADCPUS"]) for kind, args in specs]
    for w in ws:
        line = wait_line(w, 300)
        if line != "ready":
            raise RuntimeError(f"worker failed: {line}")
    return ws


def delta(m0, m1, key):
    return int(m1.get(key, 0) - m0.get(key, 0))


def ms(v):
    return "–" if v is None else (f"{v:.2f} ms" if v < 10 else f"{v:,.1f} ms" if v < 1000 else f"{v:,.0f} ms")


def mb(v):
    return f"{v / 1e6:,.0f} MB"


def row(name, quiet, during, rss_before, rss_peak, got, extras=()):
    """extras: (label, key) pairs of further probe figures shown beside the message p99."""
    def cell(p):
        s = ms(p.get("p99"))
        if p.get("received", 0) < p.get("sent", 0):
            s += f" ({p['sent'] - p['received']} of {p['sent']} lost)"
        for label, key in extras:
            s += f"; {label} {ms(p.get(key))}"
            fail = p.get(key.replace("_p99", "_fail"))
            if fail:
                s += f" ({fail} failed)"
        return s

    with open(os.path.join(ENV["OUT"], "results.jsonl"), "a") as f:
        f.write(json.dumps({"attack": name, "quiet": quiet, "during": during, "rss_idle": rss_before,
                            "rss_peak": rss_peak, "got": got}) + "\n")
    ratios = []
    for key in ["p99"] + [k for _, k in extras]:
        if quiet.get(key) and during.get(key):
            ratios.append(f"{during[key] / quiet[key]:.1f}×")
    return (f"| {name} | {cell(quiet)} | {cell(during)} | {' / '.join(ratios) or '–'} | "
            f"{mb(rss_peak)} (idle {mb(rss_before)}) | {got} |")


def conductor():
    for k in ("SVC", "OUT", "REDIS_HOST", "PGURL", "SRVCPUS", "LOADCPUS", "PROBECPU"):
        ENV[k] = os.environ[k]
    only = os.environ.get("ATTACKS", "").split()
    rows = []
    port = 22000

    def attack(key, title):
        def wrap(fn):
            nonlocal port
            port += 10
            if only and key not in only:
                return
            log(f"{key}: {title}")
            t0 = time.monotonic()
            try:
                rows.append(fn(port))
            except Exception as e:  # one attack's failure must not hide the others' rows
                log(f"{key} failed: {e}")
                rows.append(f"| {title} | – | – | – | – | run failed: {e} |")
            finally:
                for p in SPAWNED:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                SPAWNED.clear()
                for p in list(LIVE):
                    p.stop()
            log(f"{key}: done in {time.monotonic() - t0:.0f} s")
        return wrap

    @attack("slow", "200 never-reading clients, each on its own busy channel")
    def _(port):
        pod = Pod("slow", port)
        quiet, _ = run_probe(pod, 5, {})
        idle = pod.status("VmRSS")
        ws = start_workers([("slow", dict(port=port, conns=50, base=1 + 50 * k, hold=6,
                                          src=f"127.3.1.{k + 1}")) for k in range(4)] +
                           [("publish", dict(port=port, count=50, base=1 + 50 * k, bytes=3500,
                                             secs=5)) for k in range(4)])
        m0 = pod.metrics()
        during, got = run_probe(pod, 7, {}, workers=ws)
        m1 = pod.metrics()
        peak, alive = pod.stop()
        slow = got[:4]
        return row("slow readers: 200 never-reading clients, each on its own channel of 3.5 KB "
                   "broadcasts", quiet, during, idle, peak,
                   f"{sum(g['broadcasts'] for g in got[4:]):,} broadcasts sent; "
                   f"{sum(g['closed_by_pod'] for g in slow)} of {sum(g['subscribed'] for g in slow)} "
                   f"readers closed ({delta(m0, m1, 'pusher_slow_client_closes_total')} as slow "
                   f"clients){'' if alive else '; pod died'}")

    @attack("presence", "1,000 concurrent BulkGetPresence calls of 10,000 ids")
    def _(port):
        pod = Pod("presence", port)
        quiet, _ = run_probe(pod, 5, {})
        idle = pod.status("VmRSS")
        ws = start_workers([("grpc", dict(grpc=f"{HOST}:{port + 1}", calls=1000, ids=10000))])
        during, got = run_probe(pod, 8, {}, workers=ws, timeout=180)
        time.sleep(3)
        after = pod.status("VmRSS")
        peak, alive = pod.stop()
        codes = ", ".join(f"{v:,} {k}" for k, v in sorted(got[0]["codes"].items()))
        return row("presence: 1,000 concurrent `BulkGetPresence` calls of 10,000 ids", quiet,
                   during, idle, peak, f"{codes}; last answer after {got[0]['last_answer_s']} s; "
                   f"RSS 3 s after: {mb(after)}{'' if alive else '; pod died'}")

    @attack("fds", "2,500 connections against a limit of 2,048 open files")
    def _(port):
        pod = Pod("fds", port, nofile=2048)
        quiet, _ = run_probe(pod, 5, {"health": True})
        idle = pod.status("VmRSS")
        ws = start_workers([("conns", dict(port=port, conns=500, hold=6, src=f"127.3.3.{k + 1}"))
                            for k in range(5)])
        m0 = pod.metrics()
        during, got = run_probe(pod, 8, {"health": True}, workers=ws)
        m1 = pod.metrics()
        peak, alive = pod.stop()
        refused = {}
        for g in got:
            for k, v in g["refused"].items():
                refused[k] = refused.get(k, 0) + v
        with open(pod.logf.name) as f:
            emfile = sum(1 for line in f if "Too many open files" in line)
        return row("open files: 2,500 WebSocket connections, the pod limited to 2,048 files",
                   quiet, during, idle, peak,
                   f"{sum(g['upgraded'] for g in got):,} upgraded, "
                   + "".join(f"{v:,} answered {k}, " for k, v in sorted(refused.items()))
                   + f"{sum(g['failed'] for g in got):,} failed (no answer in 6 s or reset); "
                   f"{emfile} \"Too many open files\" log lines"
                   f"{'' if alive else '; pod died'}", extras=[("/health", "health_p99")])

    @attack("departure", "one human's 300 connections x 1,000 channels closing at once")
    def _(port):
        pod = Pod("departure", port)
        idle = pod.status("VmRSS")
        t0 = time.monotonic()
        ws = start_workers([("hold", dict(port=port, conns=50, per=1000, tok=0, humans=1,
                                          chans="network:net_c{j}", src=f"127.3.4.{k + 1}"))
                            for k in range(6)])
        setup = time.monotonic() - t0
        quiet, _ = run_probe(pod, 5, {})
        during, got = run_probe(pod, 6, {}, workers=ws)
        peak, alive = pod.stop()
        subs = sum(g["subscribed"] for g in got)
        errs = {}
        for g in got:
            for k, v in g["error_texts"].items():
                errs[k] = errs.get(k, 0) + v
        return row("departure: one human's 300 connections × 1,000 channels closing at once "
                   "(quiet: with them open)", quiet, during, idle, peak,
                   f"{subs:,} subscriptions held (set up in {setup:.0f} s)"
                   + "".join(f"; {v:,} \"{k}\"" for k, v in errs.items())
                   + f"{'' if alive else '; pod died'}")

    @attack("revalidate", "REVALIDATE_SECONDS=5 with 300 connections x 1,000 subscriptions")
    def _(port):
        pod = Pod("revalidate", port, env={"REVALIDATE_SECONDS": "5"})
        quiet, _ = run_probe(pod, 5, {"fresh": True})
        idle = pod.status("VmRSS")
        t0 = time.monotonic()
        ws = start_workers([("hold", dict(port=port, conns=50, per=1000, tok=4 + 10 * k,
                                          humans=10, chans="stream:net_c{j}:r%d_{i}" % k,
                                          hold=10, src=f"127.3.5.{k + 1}")) for k in range(6)])
        setup = time.monotonic() - t0
        m0 = pod.metrics()
        during, got = run_probe(pod, 10, {"fresh": True}, workers=ws, lead=0.1)
        m1 = pod.metrics()
        peak, alive = pod.stop()
        sel = sum(v for k, v in m1.items() if "postgresql" in k and k.startswith(
            "pusher_store_command_duration_seconds_count")) - sum(
            v for k, v in m0.items() if "postgresql" in k and k.startswith(
                "pusher_store_command_duration_seconds_count"))
        return row("revalidation: `REVALIDATE_SECONDS=5`, 300 connections × 1,000 subscriptions "
                   "(60 humans)", quiet, during, idle, peak,
                   f"{sum(g['subscribed'] for g in got):,} subscriptions held (set up in "
                   f"{setup:.0f} s); {sel / 10:,.0f} PostgreSQL queries/s while held; "
                   f"{sum(g['closed_by_pod'] for g in got)} connections closed"
                   f"{'' if alive else '; pod died'}", extras=[("fresh subscribe", "fresh_p99")])

    @attack("echoes", "32 KB messages answered by errors, 50 never-reading clients")
    def _(port):
        pod = Pod("echoes", port)
        quiet, _ = run_probe(pod, 5, {})
        idle = pod.status("VmRSS")
        ws = start_workers([("echoes", dict(port=port, conns=10, msgs=400, secs=4,
                                            src=f"127.3.6.{k + 1}")) for k in range(5)])
        m0 = pod.metrics()
        during, got = run_probe(pod, 6, {}, workers=ws)
        m1 = pod.metrics()
        peak, alive = pod.stop()
        return row("error echoes: 50 never-reading clients each send up to 400 messages of 32 KB "
                   "with an unknown type", quiet, during, idle, peak,
                   f"{sum(g['sent_messages'] for g in got):,} messages sent in "
                   f"{max(g['secs'] for g in got)} s; "
                   f"{sum(g['closed_by_pod'] for g in got)} of 50 closed "
                   f"({delta(m0, m1, 'pusher_slow_client_closes_total')} as slow clients)"
                   f"{'' if alive else '; pod died'}")

    @attack("continuations", "300,001 zero-length continuation frames")
    def _(port):
        pod = Pod("continuations", port)
        quiet, _ = run_probe(pod, 5, {})
        idle = pod.status("VmRSS")
        ws = start_workers([("continuations", dict(port=port, frames=300001))])
        during, got = run_probe(pod, 5, {}, workers=ws)
        peak, alive = pod.stop()
        g = got[0]
        return row("continuations: one message held open by 300,001 zero-length continuation "
                   "frames", quiet, during, idle, peak,
                   f"{g['frames_sent']:,} frames written in {g['send_s']} s"
                   + (f", {g['write_error']}" if g["write_error"] else "")
                   + f"; answer: `{g['answer']}`{'' if alive else '; pod died'}")

    @attack("pings", "pings as fast as one client can beside a busy channel")
    def _(port):
        pod = Pod("pings", port)
        quiet, _ = run_probe(pod, 5, {})
        idle = pod.status("VmRSS")
        ws = start_workers([("pings", dict(port=port, secs=5, chan=900)),
                            ("publish", dict(port=port, count=1, base=900, bytes=100, secs=5,
                                             rate=20000, tok=7))])
        during, got = run_probe(pod, 6, {}, workers=ws)
        peak, alive = pod.stop()
        g = got[0]
        return row("pings under traffic: one client pings as fast as it can for 5 s while its "
                   "channel carries 20,000 broadcasts/s", quiet, during, idle,
                   peak, f"{g['pings']:,} pings, {g['pongs']:,} pongs "
                   f"{'in order' if g['in_order'] else 'OUT OF ORDER'}, {g['broadcasts']:,} "
                   f"broadcasts received; {g['closed'] or 'connection open'}"
                   f"{'' if alive else '; pod died'}")

    print("| attack | probe p99 quiet | probe p99 during | ratio | pod RSS peak | what the attack got |")
    print("|---|---:|---:|---:|---:|---|")
    for r in rows:
        print(r)


def parse_args(argv):
    out, i = {}, 0
    while i < len(argv):
        k = argv[i].lstrip("-")
        if i + 1 < len(argv) and not argv[i + 1].startswith("--"):
            out[k] = argv[i + 1]
            i += 2
        else:
            out[k] = True
            i += 1
    if "port" in out:
        out["port"] = int(out["port"])
    return out


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] == "run":
        conductor()
    elif sys.argv[1] == "probe":
        probe(parse_args(sys.argv[2:]))
    else:
        WORKERS[sys.argv[1]](parse_args(sys.argv[2:]))
