#!/usr/bin/env python3
"""Bytes per connection by owner, from two massif detailed snapshots (before and while CONNS
connections are open): each allocation goes to the first frame on its stack, from the
allocation outwards, that one of the owners below claims.

    heap_owners.py before.massif open.massif CONNS
"""
import re
import sys

# Matched against a frame's whole text (types in template arguments included) before the rest.
TYPES = [
    (r"make_shared.*websocket::stream<", "WebSocket stream (Beast)"),
]
# Matched against a frame's function name alone.
OWNERS = [
    (r"FrameReader", "frame reader (partial frames)"),
    (r"SendQueue|pusher::Ring<", "send queue"),
    (r"WriterWakeups", "writer wake-ups"),
    (r"PeerWatch", "dead-peer sweep"),
    (r"epoll_reactor::allocate_descriptor_state|epoll_reactor::register_descriptor",
     "socket's reactor state"),
    (r"strand_executor_service", "strand"),
    (r"beast::websocket", "WebSocket stream (Beast)"),
    (r"async_read_some|read_some_op|reactive_socket_recv", "pending read"),
    (r"Conn::waitReadable|reactive_wait_op|async_wait|wait_handler", "pending wait or timer"),
    (r"awaitable_frame|awaitable_thread|co_spawn|awaitable_handler", "coroutine frames"),
    (r"Channel::addMember", "hub: channel members"),
    (r"pusher::Hub", "hub: maps"),
    (r"Server::track", "endpoint: open connections"),
    (r"HttpServer::acceptLoop", "strand (made at accept)"),
    (r"WithCancel|CancelHook|core::Context", "contexts and cancel hooks"),
    (r"pusher::Conn::", "connection record"),
    (r"newConnectionID|uuids", "connection id"),
    (r"http::|HttpServer|Session", "HTTP server"),
    (r"[Rr]edis", "Redis client and bridge"),
]
SKIP = re.compile(r"operator new|malloc|calloc|realloc|std::|__gnu_cxx|_M_|allocat|"
                  r"\(heap allocation functions\)|in \d+ places?, ")


def parse(path):
    """Leaves of the tree: (bytes, [frames from the allocation outwards])."""
    leaves, stack = [], []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^( *)n(\d+): (\d+) (.*)$", line.rstrip("\n"))
            if not m:
                continue
            depth, children, size, text = len(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4)
            del stack[depth:]
            frame = re.sub(r"^0x[0-9A-Fa-f]+: ", "", text)
            stack.append(frame)
            if children == 0:
                leaves.append((size, list(stack[1:])))
    return leaves


def function_name(frame):
    """The frame's qualified function name, without template arguments or parameters."""
    name = frame.replace("(anonymous namespace)", "anon")
    while True:
        shorter = re.sub(r"<[^<>]*>", "", name)
        if shorter == name:
            break
        name = shorter
    return name.split("(", 1)[0]


def owner(frames):
    for frame in frames:
        for pattern, owner_name in TYPES:
            if re.search(pattern, frame):
                return owner_name
        name = function_name(frame)
        for pattern, owner_name in OWNERS:
            if re.search(pattern, name):
                return owner_name
    for frame in frames:
        if not SKIP.search(frame):
            return "other: " + frame[:70]
    return "other"


def totals(path):
    out = {}
    for size, frames in parse(path):
        name = owner(frames)
        out[name] = out.get(name, 0) + size
    return out


def heap_sizes(path):
    """The snapshot's useful heap bytes and malloc's own bytes around them."""
    sizes = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^(mem_heap_B|mem_heap_extra_B)=(\d+)", line)
            if m:
                sizes[m.group(1)] = int(m.group(2))
    return sizes.get("mem_heap_B", 0), sizes.get("mem_heap_extra_B", 0)


def main():
    before, after, conns = totals(sys.argv[1]), totals(sys.argv[2]), int(sys.argv[3])
    (heap0, extra0), (heap1, extra1) = heap_sizes(sys.argv[1]), heap_sizes(sys.argv[2])
    rows = []
    for name in set(before) | set(after):
        per = (after.get(name, 0) - before.get(name, 0)) / conns
        if abs(per) >= 1:
            rows.append((per, name))
    rows.sort(reverse=True)
    print(f"heap bytes per connection by owner ({conns} connections)")
    for per, name in rows:
        print(f"{per:9.0f}  {name}")
    print(f"{sum(p for p, _ in rows):9.0f}  total (owners of at least 1 byte each)")
    print(f"{(heap1 - heap0) / conns:9.0f}  heap bytes per connection in all")
    print(f"{(extra1 - extra0) / conns:9.0f}  malloc's own bytes per connection (headers, rounding)")


if __name__ == "__main__":
    main()
