#!/usr/bin/env python3
"""The local stack as a person uses it: scripts/dev, Ctrl-C with a client subscribed, and
scripts/dev again at once. The pod drains before the stores stop, the second run starts
without complaint, reuses the demo network, and the tokens printed by the first still work.

    dev_stack_test.py SOURCE_DIR BIN_DIR
"""
import base64
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT, BIN = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    # Below the ephemeral range, which other tests' outgoing connections take ports from.
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue


class Stack:
    def __init__(self, env):
        self.lines = []
        self.proc = subprocess.Popen(["bash", os.path.join(ROOT, "scripts/dev")], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True, cwd=ROOT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            print("  |", line, end="", flush=True)

    def text(self):
        return "".join(self.lines)

    def wait_ready(self, port, timeout=120):
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                return False
            if "Health:" in self.text():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                        if s.recv(64).startswith(b"HTTP/1.1 200"):
                            return True
                except OSError:
                    pass
            time.sleep(0.2)
        return False

    def interrupt(self):
        # Ctrl-C: SIGINT to the terminal's foreground process group, the script's.
        os.killpg(self.proc.pid, signal.SIGINT)
        self.proc.wait(timeout=90)


def ws_open(port, token):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws?token={token} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return s, head.split(b"\r\n", 1)[0].decode()


def ws_send(s, text):
    data = text.encode()
    mask = os.urandom(4)
    assert len(data) < 126
    s.sendall(bytes([0x81, 0x80 | len(data)]) + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def ws_wait_for(s, needle, timeout=10):
    s.settimeout(timeout)
    got = b""
    try:
        while needle.encode() not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return needle.encode() in got


def demo_ids(text):
    net = re.search(r"Demo: network (\S+) with", text)
    alice = re.search(r"alice: ws://\S+token=(\S+)", text)
    return (net.group(1) if net else None), (alice.group(1) if alice else None)


def main():
    dev = tempfile.mkdtemp(prefix="devstack-")
    os.chmod(dev, 0o755)  # PostgreSQL runs as its own user and must reach its folder
    port, grpc_port, demo_port, pg_port = free_port(), free_port(), free_port(), free_port()
    env = dict(os.environ, PUSHER_BIN_DIR=BIN, DEV_DIR=dev, PORT=str(port),
               GRPC_PORT=str(grpc_port), DEMO_PORT=str(demo_port), DEV_PG_PORT=str(pg_port),
               DEV_REDIS_HOST="127.%d.%d.%d" % tuple(os.urandom(3)), DRAIN_SECONDS="1")
    stack = None
    try:
        stack = Stack(env)
        check(stack.wait_ready(port), "the first run comes up")
        net, alice = demo_ids(stack.text())
        check(net and alice, "the first run prints a demo network and tokens")
        ws, status = ws_open(port, alice)
        check("101" in status, f"alice connects ({status})")
        ws_send(ws, '{"type":"subscribe","channel":"network:%s"}' % net)
        check(ws_wait_for(ws, '"subscribed"'), "alice is subscribed")
        stack.interrupt()
        first = stack.text()
        check("draining connections" in first, "Ctrl-C drains the pod")
        for bad in ("store check failed", "redis unsubscribe on disconnect failed"):
            check(bad not in first, f"the pod's drain meets live stores (no {bad!r})")
        ws.close()

        # At once, while the first run's sockets are still in TIME-WAIT.
        stack = Stack(env)
        check(stack.wait_ready(port), "the second run comes up")
        second = stack.text()
        for bad in ("is taken", "already exists", "NOTICE"):
            check(bad not in second, f"the second run says nothing of {bad!r}")
        net2, alice2 = demo_ids(second)
        check(net2 == net, f"the demo network is reused ({net} then {net2})")
        check(alice2 == alice, "alice's token is the same")
        ws, status = ws_open(port, alice)
        check("101" in status, f"the first run's token still opens a WebSocket ({status})")
        ws.close()
        ctl = subprocess.run(["bash", os.path.join(ROOT, "scripts/dev"), "ctl", "network", "show",
                              net], env=env, cwd=ROOT, capture_output=True, text=True, timeout=60)
        check(ctl.returncode == 0 and "Demo network" in ctl.stdout,
              f"scripts/dev ctl reaches the stack's stores ({ctl.returncode}: {ctl.stderr})")
        stack.interrupt()
        stack = None
    finally:
        if stack is not None and stack.proc.poll() is None:
            stack.interrupt()
        shutil.rmtree(dev, ignore_errors=True)
    print("FAILED" if failures else "ok", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
