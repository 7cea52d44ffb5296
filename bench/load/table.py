"""Prints bench/run's results as Markdown tables: each workload's figure per system and our
lead over the best peer (above 1 means ahead, whichever way the figure points); then, when the
compression variant ran, ours without and with permessage-deflate; when an earlier build ran as
"ours-before", its column stands beside ours and its own lead over the peers beside ours's."""
import sys

path, cores, srv, load = sys.argv[1:5]
names = {"ours": "ours", "ws": "ws (hand-rolled)", "sio": "Socket.IO", "nchan": "nginx+nchan"}
# metric, label, True when higher is better
rows = [
    ("idle_10000_bytes_per_conn", "idle: RSS per connection at 10,000 (bytes)", False),
    ("idle_19000_bytes_per_conn", "idle: RSS per connection at 19,000 (bytes)", False),
    ("fanout_1000_deliveries_per_s", "fan-out 1,000: sustained deliveries/s", True),
    ("fanout_1000_deliveries_per_s_p99_under_50ms",
     "fan-out 1,000: deliveries/s at p99 < 50 ms", True),
    ("fanout_1000_p99_ms", "fan-out 1,000: p99 at 20 msg/s (ms)", False),
    ("fanout_1000_server_us_per_delivery", "fan-out 1,000: server CPU per delivery at 20 msg/s (µs)",
     False),
    ("fanout_10000_deliveries_per_s", "fan-out 10,000: sustained deliveries/s", True),
    ("fanout_10000_deliveries_per_s_p99_under_50ms",
     "fan-out 10,000: deliveries/s at p99 < 50 ms", True),
    ("fanout_10000_p99_ms", "fan-out 10,000: p99 at 2 msg/s (ms)", False),
    ("fanout_10000_server_us_per_delivery",
     "fan-out 10,000: server CPU per delivery at 2 msg/s (µs)", False),
    ("cross_p50_ms", "cross-node: p50 at 10,000 msg/s (ms)", False),
    ("cross_p99_ms", "cross-node: p99 at 10,000 msg/s (ms)", False),
    ("cross_p999_ms", "cross-node: p99.9 at 10,000 msg/s (ms)", False),
    ("cross_max_msgs_per_s", "cross-node: highest sustained msg/s", True),
    ("cross_low_p99_ms", "cross-node: p99 at 1,000 msg/s (ms)", False),
    ("churn_per_s", "churn: connect+subscribe/s", True),
    ("churn_p99_ms", "churn: p99 at that rate (ms)", False),
    ("storm_last_subscribed_ms", "reconnect storm: last \"subscribed\" after (ms)", False),
    ("storm_p99_ms", "reconnect storm: p99 of 100 msg/s to 1,000 others during it (ms)", False),
    ("storm_quiet_p99_ms", "reconnect storm: the same p99 without the storm (ms)", False),
    ("storm_shared_last_subscribed_ms",
     "reconnect storm into one channel: last \"subscribed\" after (ms)", False),
    ("storm_shared_p99_ms",
     "reconnect storm into one channel: p99 of 100 msg/s to 1,000 others during it (ms)", False),
    ("storm_shared_quiet_p99_ms", "reconnect storm into one channel: the same p99 without it (ms)",
     False),
]
# metric, floor metric, label, the floor's name, True when higher is better
presence_rows = [
    ("churn_per_s", "churn_floor_per_s", "churn against its store floor (connect+subscribe/s)",
     "store round trips one at a time", True),
    ("churn_per_s", "churn_floor_pipelined_per_s",
     "churn against its pipelined store floor (connect+subscribe/s)",
     "stores' pipelined", True),
    ("cross_p99_ms", "redis_pubsub_p99_ms",
     "cross-node p99 at 10,000 msg/s against Redis's own publish-to-subscriber p99 (ms)",
     "Redis at 1,000 msg/s", False),
    ("cross_low_p99_ms", "redis_pubsub_p99_ms",
     "cross-node p99 at 1,000 msg/s against Redis's own publish-to-subscriber p99 (ms)",
     "Redis at 1,000 msg/s", False),
    ("presence_calls_per_s", "floor_calls_per_s", "presence: BulkGetPresence(100) calls/s",
     "HVALS", True),
    ("presence_p99_ms", "floor_p99_ms", "presence: p99 (ms)", "HVALS", False),
]
peers = ["ws", "sio", "nchan"]

values = {}
with open(path) as f:
    for line in f:
        parts = line.rstrip("\n").split("\t")
        if len(parts) == 3:
            values[(parts[0], parts[1])] = parts[2]


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def fmt(v):
    if v is None:
        return "–"
    x = num(v)
    if x is None:
        return v
    if x >= 1000:
        return f"{x:,.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.3g}"


def lead(ours, others, higher):
    o = num(ours)
    peers = [num(v) for v in others if num(v) is not None and num(v) > 0]
    if o is None or o <= 0:
        return "–" if not peers else "behind (ours failed)"
    if not peers:
        return "only ours"
    best = max(peers) if higher else min(peers)
    r = o / best if higher else best / o
    return f"{r:.2f}×"


before = any(s == "ours-before" for s, _ in values)
ours_cols = ["ours-before", "ours"] if before else ["ours"]
systems = ours_cols + peers
names["ours-before"] = "ours before"
print(f"Cores: {cores} (servers on {srv}, load generators on {load})\n")
leads = " | ours before vs best peer | ours vs best peer |" if before else " | ours vs best peer |"
print("| workload | " + " | ".join(names[s] for s in systems) + leads)
print("|---|" + "---:|" * (len(systems) + len(ours_cols) - 1) + "---:|")
for metric, label, higher in rows:
    cells = [values.get((s, metric)) for s in systems]
    others = [values.get((s, metric)) for s in peers]
    print(f"| {label} | " + " | ".join(fmt(c) for c in cells) + " | "
          + " | ".join(lead(values.get((o, metric)), others, higher) for o in ours_cols) + " |")
for metric, floor, label, floor_name, higher in presence_rows:
    cells, ratios = [], []
    for o in ours_cols:
        # The stores' floors are measured once, with ours.
        v, fl = values.get((o, metric)), values.get((o, floor)) or values.get(("ours", floor))
        cells.append(fmt(v))
        ratios.append(f"{lead(v, [fl], higher)} of the {floor_name} floor ({fmt(fl)})")
    print(f"| {label} | " + " | ".join(cells) + " | – | – | – | " + " | ".join(ratios) + " |")

# ours against ours-deflate: metric, label
compression_rows = [
    ("idle_10000_bytes_per_conn", "idle: RSS per connection at 10,000 (bytes)"),
    ("idle_19000_bytes_per_conn", "idle: RSS per connection at 19,000 (bytes)"),
]
for n, ref in (("1000", "20"), ("10000", "2")):
    label = f"fan-out {int(n):,}"
    compression_rows += [
        (f"fanout_{n}_wire_bytes_per_message",
         f"{label}: bytes received per message at {ref} msg/s (TCP payload)"),
        (f"fanout_{n}_compressed_share", f"{label}: share of messages received compressed"),
        (f"fanout_{n}_server_us_per_delivery",
         f"{label}: server CPU per delivery at {ref} msg/s (µs)"),
        (f"fanout_{n}_server_us_per_delivery_first6",
         f"{label}: server CPU per delivery over the first 6 steps (µs)"),
        (f"fanout_{n}_deliveries_per_s", f"{label}: sustained deliveries/s"),
        (f"fanout_{n}_deliveries_per_s_p99_under_50ms", f"{label}: deliveries/s at p99 < 50 ms"),
        (f"fanout_{n}_p99_ms", f"{label}: p99 at {ref} msg/s (ms)"),
    ]
if any(s == "ours-deflate" for s, _ in values):
    print("\nCompression (ours, `WS_COMPRESSION` off and on, clients offering permessage-deflate "
          "in the second)\n")
    print("| workload | off | on | on / off |")
    print("|---|---:|---:|---:|")
    for metric, label in compression_rows:
        off, on = values.get(("ours", metric)), values.get(("ours-deflate", metric))
        a, b = num(off), num(on)
        ratio = f"{b / a:.2f}" if a and b is not None else "–"
        print(f"| {label} | {fmt(off)} | {fmt(on)} | {ratio} |")
