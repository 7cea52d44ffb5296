"""One point of the scale workload: a member connection on each pod, every channel held on
two of the K pods, events PUBLISHed straight into Redis (as a back-end service does) at a
fixed total rate; prints what Redis, each pod and the members did over the measured window.

  driver.py --redis HOST --ports P1,P2,... --pids PID1,... --redis-pid PID --channels C
            --rate R --seconds S
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import time
import urllib.request

import redis
import websockets

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def received(port):
    body = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
    for line in body.splitlines():
        if line.startswith("pusher_pubsub_events_received_total "):
            return float(line.split()[1])
    return 0.0


def publisher(host, channels, rate, seconds, go, count):
    """Publishes `rate` events a second for `seconds`, spread over the channels in turn."""
    r = redis.Redis(host=host, port=6379, db=5)
    go.wait()
    step = 0.01
    start = time.monotonic()
    sent = 0
    n = 0
    while True:
        now = time.monotonic() - start
        if now >= seconds:
            break
        due = int(min(now + step, seconds) * rate)
        pipe = r.pipeline(transaction=False)
        while sent < due:
            ch = channels[sent % len(channels)]
            pipe.publish("pusher:events:" + ch, json.dumps(
                {"type": "message", "humanId": "backend", "podId": "bench-publisher",
                 "payload": {"n": sent}}, separators=(",", ":")))
            sent += 1
        pipe.execute()
        n += 1
        left = start + n * step - time.monotonic()
        if left > 0:
            time.sleep(left)
    count.value = sent


async def member_loop(port, token, channels, count, ready, stop):
    uri = f"ws://127.0.0.1:{port}/ws?token={token}"
    async with websockets.connect(uri, max_size=None, ping_interval=None) as ws:
        for ch in channels:
            await ws.send(json.dumps({"type": "subscribe", "channel": ch}))
            while True:
                m = json.loads(await ws.recv())
                if m.get("type") == "subscribed":
                    break
        ready.set()
        n = 0
        while not stop.is_set():
            try:
                m = await asyncio.wait_for(ws.recv(), 0.5)
            except asyncio.TimeoutError:
                continue
            if '"type":"message"' in m:
                n += 1
                count.value = n


def member(port, token, channels, count, ready, stop):
    """One pod's member connection, in a process of its own so that the members keep up."""
    asyncio.run(member_loop(port, token, channels, count, ready, stop))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--redis", required=True)
    ap.add_argument("--ports", required=True)
    ap.add_argument("--pids", required=True)
    ap.add_argument("--redis-pid", type=int, required=True)
    ap.add_argument("--channels", type=int, default=256)
    ap.add_argument("--rate", type=int, default=4000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--network", default="net_c0")
    a = ap.parse_args()
    ports = [int(p) for p in a.ports.split(",")]
    pids = [int(p) for p in a.pids.split(",")]
    k = len(ports)
    names = [f"stream:{a.network}:s{c}" for c in range(a.channels)]
    # Channel c has its members on pods c and c+1 (mod K).
    held = [[] for _ in range(k)]
    for c, name in enumerate(names):
        held[c % k].append(name)
        held[(c + 1) % k].append(name)
    counts = [multiprocessing.Value("q", 0, lock=False) for _ in range(k)]
    readies = [multiprocessing.Event() for _ in range(k)]
    stop = multiprocessing.Event()
    members = [multiprocessing.Process(target=member, args=(ports[i], f"benchtok{i}", held[i],
                                                            counts[i], readies[i], stop))
               for i in range(k)]
    for m in members:
        m.start()
    for r in readies:
        if not r.wait(120):
            raise SystemExit("a member did not get its subscriptions")
    await asyncio.sleep(1)

    go = multiprocessing.Event()
    sent = multiprocessing.Value("q", 0)
    pub = multiprocessing.Process(target=publisher,
                                  args=(a.redis, names, a.rate, a.seconds, go, sent))
    pub.start()
    await asyncio.sleep(0.5)
    rx0 = [received(p) for p in ports]
    cpu0 = [cpu_seconds(p) for p in pids]
    rcpu0 = cpu_seconds(a.redis_pid)
    c0 = [c.value for c in counts]
    t0 = time.monotonic()
    go.set()
    while pub.is_alive():
        await asyncio.sleep(0.1)
    await asyncio.sleep(1)  # the last events reach the members
    t1 = time.monotonic()
    rx1 = [received(p) for p in ports]
    cpu1 = [cpu_seconds(p) for p in pids]
    rcpu1 = cpu_seconds(a.redis_pid)
    c1 = [c.value for c in counts]
    stop.set()
    for m in members:
        m.join(10)

    window = a.seconds
    delivered = sum(c1) - sum(c0)
    out = {
        "pods": k,
        "published": sent.value,
        "published_per_s": sent.value / window,
        "delivered": delivered,
        "expected": 2 * sent.value,
        "redis_cpu_s": rcpu1 - rcpu0,
        "redis_us_per_delivered": 1e6 * (rcpu1 - rcpu0) / max(delivered, 1),
        "redis_cpu_pct": 100 * (rcpu1 - rcpu0) / (t1 - t0),
        "pod_received_per_s": [(rx1[i] - rx0[i]) / window for i in range(k)],
        "pod_delivered": [c1[i] - c0[i] for i in range(k)],
        "pod_us_per_delivery": [1e6 * (cpu1[i] - cpu0[i]) / max(c1[i] - c0[i], 1)
                                for i in range(k)],
    }
    print("RESULT " + json.dumps(out), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
