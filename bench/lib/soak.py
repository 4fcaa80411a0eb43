"""The soak: the shipped program, bound to a pet of the local pet service, animating for the
given time with its state refreshed every 5 s, and a chat and a poke every minute through the
service's MCP tools; RSS and PSS of its process tree at start, every minute, and at the end."""
import argparse
import fcntl
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import bench
import proctree


def duration(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([smh]?)", text)
    if not m:
        raise SystemExit(f"bench: cannot read the duration {text!r} (e.g. 30m, 90s, 1h)")
    return float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--duration", default="30m")
    args = ap.parse_args()
    total = duration(args.duration)
    results = os.path.join(bench.BENCH, "results")
    os.makedirs(results, exist_ok=True)
    lock = open(bench.LOCK_FILE, "a")
    bench.log("waiting for the program lock", bench.LOCK_FILE)
    fcntl.flock(lock, fcntl.LOCK_EX)
    display = service = proc = None
    home = tempfile.mkdtemp(prefix="nubo-bench-soak-")
    samples = []
    try:
        display = bench.XDisplay(results)
        service, service_data = bench.start_service(results, args.build)
        bound = bench.bind(display, args.build, home, results)
        proc = bench.start([os.path.join(args.build, "shell", "nubo")], bench.program_env(display, home),
                           os.path.join(results, "soak-nubo.log"))
        bench.PROBE = os.path.join(args.build, "bench", "nubo-bench-probe")
        bench.first_frame(display, time.time_ns(), 60)
        time.sleep(10)  # the pages settle: first state read, subscription, caches
        t0 = time.time()
        minute = 0
        while True:
            rss, pss = proctree.memory_kb(proc.pid)
            parts = {name: round(kb / 1024, 1) for name, kb in proctree.pss_by_name_kb(proc.pid).items() if kb >= 1024}
            samples.append({"t_s": round(time.time() - t0), "rss_mb": round(rss / 1024, 1),
                            "pss_mb": round(pss / 1024, 1), "pss_mb_by_process": parts})
            bench.log(f"soak {samples[-1]['t_s']} s: rss {rss / 1024:.0f} MB, pss {pss / 1024:.0f} MB "
                      f"({', '.join(f'{k} {v:.0f}' for k, v in sorted(parts.items()))})")
            if proc.poll() is not None:
                raise RuntimeError("the program ended during the soak")
            if time.time() - t0 >= total:
                break
            minute += 1
            subprocess.run(["node", os.path.join(bench.BENCH, "lib", "soak-tick.mjs"),
                            f"http://127.0.0.1:{bench.SERVICE_PORT}/mcp", bound["token"], str(bound["pet_id"]),
                            str(minute)], check=True, timeout=120)
            time.sleep(max(0.0, min(t0 + minute * 60, t0 + total) - time.time()))
    finally:
        bench.kill_tree(proc)
        if service:
            bench.kill_tree(service)
            shutil.rmtree(service_data, ignore_errors=True)
        if display:
            display.stop()
        fcntl.flock(lock, fcntl.LOCK_UN)
        shutil.rmtree(home, ignore_errors=True)
    start, end = samples[0], samples[-1]
    growth = 100.0 * (end["pss_mb"] - start["pss_mb"]) / start["pss_mb"]
    table = "\n".join([
        f"| soak ({args.duration}) | start | end | growth |",
        "|---|---:|---:|---:|",
        f"| RSS (MB) | {start['rss_mb']:.0f} | {end['rss_mb']:.0f} | "
        f"{100.0 * (end['rss_mb'] - start['rss_mb']) / start['rss_mb']:+.1f} % |",
        f"| PSS (MB) | {start['pss_mb']:.0f} | {end['pss_mb']:.0f} | {growth:+.1f} % |",
    ] + [
        f"| PSS of {name} (MB) | {start['pss_mb_by_process'][name]:.0f} | {end['pss_mb_by_process'][name]:.0f} | "
        f"{100.0 * (end['pss_mb_by_process'][name] - start['pss_mb_by_process'][name]) / start['pss_mb_by_process'][name]:+.1f} % |"
        for name in sorted(start["pss_mb_by_process"]) if name in end["pss_mb_by_process"]
    ])
    with open(os.path.join(results, "soak.json"), "w") as f:
        json.dump({"when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "duration_s": total,
                   "samples": samples, "pss_growth_percent": round(growth, 2), "table": table}, f, indent=2)
    print(table)


if __name__ == "__main__":
    main()
