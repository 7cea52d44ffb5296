"""The scale workload's table from its results (one JSON object per run)."""
import json
import sys

rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
cores, rate, channels = sys.argv[2], sys.argv[3], sys.argv[4]
print(f"{rate} events/s PUBLISHed into Redis over {channels} channels, each held on 2 of the "
      f"K pods; {cores} cores")
print()
print("| mode | K | published/s | delivered to members | Redis CPU | Redis µs per delivered event "
      "| pod events received/s (mean; min–max) | received / published | pod CPU µs per delivery |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for r in rows:
    rx = r["pod_received_per_s"]
    mean = sum(rx) / len(rx)
    us = r["pod_us_per_delivery"]
    print(f"| {r['mode']} | {r['pods']} | {r['published_per_s']:,.0f} | "
          f"{r['delivered']:,} of {r['expected']:,} | {r['redis_cpu_pct']:.1f}% | "
          f"{r['redis_us_per_delivered']:.2f} | {mean:,.0f}; {min(rx):,.0f}–{max(rx):,.0f} | "
          f"{mean / max(r['published_per_s'], 1):.2f} | {sum(us) / len(us):.1f} |")
