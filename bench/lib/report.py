"""Writes bench/RESULTS.md (committed) from the latest results in bench/results/ (not committed):
latest.json (the main table), server.json (--server) and soak.json (--soak), whichever exist."""
import json
import os
import sys

results, dst = sys.argv[1], sys.argv[2]


def load(name):
    path = os.path.join(results, name)
    return json.load(open(path)) if os.path.exists(path) else None


lines = ["# Benchmark results", "", "Written by `bench/run.sh`; the machine is 2 shared cores with software "
         "rendering under Xvfb, so compare the ratios rather than the absolute figures.", ""]
r = load("latest.json")
if r:
    lines += [
        f"## nubo beside Chromium and the native floor ({r['when']})",
        "",
        "The whole process tree of each program on Xvfb + openbox + picom, the jellyfish animating, the panel "
        "hidden; nubo bound to a pet of the local pet service (state read every 5 s); Chromium shows the "
        "embeddable page in a 160 × 200 app window (`--disable-gpu`); the floor is `nubo-bench-floor`, a "
        "transparent GTK window repainting a 150 × 184 image at the same pace. CPU is % of one core over "
        f"{r['cpu_seconds']:g} s after a 3 s settle, first with the pet animating (nubo's panel hidden), then "
        "with the screen locked by the session's screen saver (a stand-in owning org.freedesktop.ScreenSaver; "
        "the windows stay as they are), then with every window of the program minimised (nubo: the pet "
        "window; its panel stays hidden), which the web engines treat as a hidden page; RSS and PSS are sums over the tree; first frame is from "
        "process start until the jellyfish shows on the screen. "
        f"Each figure is the median of {r.get('runs', 1)} runs, in which the programs take turns, with the "
        "lowest and highest in brackets; ratios are taken within each run, then their median.",
        "",
        r["table"],
        "",
        f"Load average {r['load_average_at_start']} at the start of the run, {r['load_average_at_end']} at its end "
        f"({r['cores']} cores).",
        "",
    ]
s = load("server.json")
if s:
    lines += [f"## nubo-server service beside the MCP SDK's TypeScript server ({s['when']})", "",
              f"`auth_qr_poll` for an unknown code, {s['sessions']} concurrent sessions, each calling back to back; "
              f"the servers take turns within each of {s.get('runs', 1)} runs, each figure the median with the lowest "
              "and highest in brackets; server CPU per call is the server process's own time, which other work on "
              "the machine moves least. The load generator runs on the same machine (load average "
              f"{s['load_average_at_start']} at the start, {s.get('load_average_at_end', '?')} at the end).", "",
              s["table"], ""]
k = load("soak.json")
if k:
    lines += [f"## Soak ({k['when']})", "", "The bound pet animating, state read every 5 s, a chat and a poke every "
              "minute through the service's MCP tools.", "", k["table"], ""]
open(dst, "w").write("\n".join(lines))
