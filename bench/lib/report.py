"""Writes bench/RESULTS.md (committed) from bench/results/latest.json (not committed)."""
import json
import sys

src, dst = sys.argv[1], sys.argv[2]
r = json.load(open(src))
lines = [
    "# Benchmark results",
    "",
    f"Latest run of `bench/run.sh` ({r['when']}{', ' + r['label'] if r.get('label') else ''}): the whole process "
    "tree of each program on Xvfb + openbox + picom (software rendering, no GPU), the jellyfish animating, "
    "the panel hidden; nubo bound to a pet of the local pet service (state refreshed every 5 s).",
    "CPU is % of one core over "
    f"{r['cpu_seconds']:g} s after a 3 s settle; RSS and PSS are sums over the tree; first frame is from process "
    "start until the jellyfish shows on the screen.",
    "",
    r["table"],
    "",
    f"Machine: {r['cores']} cores, load average {r['load_average_at_start']} at start and "
    f"{r['load_average_at_end']} at end of the run (other work on the machine makes the figures noisy).",
    "",
]
for extra in r.get("notes", []):
    lines.append(extra)
open(dst, "w").write("\n".join(lines) + "\n")
