"""The pet beside its peers: start-up to first frame, CPU and memory of the whole process tree of
`nubo`, of the same jellyfish in Debian's Chromium, and of a native floor, on one private X display
(Xvfb + openbox + picom + a session bus with a stand-in screen saver that locks the screen on
request). Called by bench/run.sh, which builds what it needs."""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import proctree  # noqa: E402

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH)
SERVICE_PORT = 18790  # the shipped program has this service origin compiled in
INSTANCE_PORT = 59421
LOCK_FILE = "/tmp/nubo-e2e.lock"
SCREEN = (800, 600)
PET_RECT = None  # filled from the window once found


def log(*a):
    print("[bench]", *a, file=sys.stderr, flush=True)


def port_taken(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(cond, timeout, what, interval=0.05):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            v = cond()
            if v:
                return v
        except Exception as e:  # noqa: BLE001
            last = e
        time.sleep(interval)
    raise RuntimeError(f"timed out waiting for {what}" + (f": {last}" if last else ""))


def kill_tree(proc, grace=3.0):
    """Ends a process we started (its own process group) and everything below it."""
    if proc is None or proc.poll() is not None:
        return
    pids = proctree.tree(proc.pid)
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def start(cmd, env, log_path):
    out = open(log_path, "ab")
    return subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)


class XDisplay:
    def __init__(self, results):
        self.procs = []
        self.results = results
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp",
             "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                raise RuntimeError("Xvfb did not start")
            num += c
        os.close(r)
        self.name = ":" + num.decode().strip()
        self.procs.append(self.xvfb)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "DISPLAY": self.name,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        }
        # picom paints its own grey where no window is: no cyan, so only a drawn jellyfish matches the probe
        self.wm_home = tempfile.mkdtemp(prefix="nubo-bench-wm-")
        wm_env = dict(self.env, HOME=self.wm_home)
        self.procs.append(start(["openbox", "--sm-disable", "--config-file", os.path.join(BENCH, "openbox-rc.xml")],
                                wm_env, os.path.join(results, "openbox.log")))
        self.procs.append(start(["picom", "--backend", "xrender", "--config", "/dev/null"], wm_env,
                                os.path.join(results, "picom.log")))
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, env=self.env, check=True)
        lines = bus.stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = lines[0]
        self.bus_pid = int(lines[1])
        self.saver = None
        wait_for(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                        capture_output=True, text=True).stdout.find("window id") >= 0,
                 15, "openbox")
        time.sleep(0.5)  # picom takes the compositing selection right after start

    def start_screen_saver(self, binary):
        """The session's screen saver (tests/screensaver/mock_screensaver): owns
        org.freedesktop.ScreenSaver and blanks the screen on request, as a locking screen saver does."""
        self.saver = subprocess.Popen([binary], env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.procs.append(self.saver)
        if self.saver.stdout.readline().strip() != "ready":
            raise RuntimeError("the stand-in screen saver did not take its bus name")

    def lock_screen(self, on):
        self.saver.stdin.write("on\n" if on else "off\n")
        self.saver.stdin.flush()
        answer = self.saver.stdout.readline().strip()
        if answer != ("active true" if on else "active false"):
            raise RuntimeError(f"the stand-in screen saver answered {answer!r}")

    def screenshot(self, path, rect=None):
        args = ["import", "-window", "root"]
        if rect:
            x, y, w, h = rect
            args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        subprocess.run(args + [path], env=self.env, check=False, capture_output=True)

    def windows_of(self, pid):
        r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", ""],
                           env=self.env, capture_output=True, text=True)
        return [int(w) for w in r.stdout.split()]

    def geometry(self, win):
        r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(win)], env=self.env,
                           capture_output=True, text=True)
        g = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def stop(self):
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except (ProcessLookupError, AttributeError):
            pass
        for p in reversed(self.procs):
            kill_tree(p)
        shutil.rmtree(self.wm_home, ignore_errors=True)


def program_env(display, home):
    env = dict(display.env, HOME=home)
    for var, sub in (("XDG_DATA_HOME", ".local/share"), ("XDG_CONFIG_HOME", ".config"),
                     ("XDG_CACHE_HOME", ".cache"), ("XDG_STATE_HOME", ".local/state"),
                     ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
        env[var] = os.path.join(home, sub)
    return env


def first_frame(display, since_ns, timeout):
    r = subprocess.run([PROBE, "--since", str(since_ns), "--timeout", str(timeout)], env=display.env,
                       capture_output=True, text=True)
    try:
        ms = float(r.stdout.strip() or -1)
    except ValueError:
        ms = -1
    return ms if ms >= 0 else None


def measure(display, name, cmd, env, args, results, settle=3.0):
    """Starts cmd, times its first frame, lets it settle, then samples its tree's CPU over
    args.cpu_seconds and its memory at the end."""
    log(f"{name}: starting")
    t0 = time.time_ns()
    proc = start(cmd, env, os.path.join(results, f"{name}.log"))
    try:
        ff = first_frame(display, t0, 60)
        log(f"{name}: first frame {ff} ms")
        time.sleep(settle)
        if proc.poll() is not None:
            raise RuntimeError(f"{name} ended early (status {proc.returncode}); see {results}/{name}.log")
        before = proctree.cpu_ticks(proc.pid)
        t_before = time.time()
        time.sleep(args.cpu_seconds)
        after = proctree.cpu_ticks(proc.pid)
        cpu = proctree.cpu_percent(before, after, time.time() - t_before)
        rss, pss = proctree.memory_kb(proc.pid)
        nproc = proctree.count(proc.pid)
        shot = os.path.join(results, f"{name}.png")
        display.screenshot(shot)
        log(f"{name}: cpu {cpu:.1f} %, rss {rss / 1024:.0f} MB, pss {pss / 1024:.0f} MB, {nproc} processes")
        locked = cpu_locked(display, proc, args.locked_seconds, settle) if args.locked_seconds > 0 else None
        if locked is not None:
            log(f"{name}: cpu with the screen locked {locked:.1f} %")
        hidden = cpu_hidden(display, proc, args.hidden_seconds, settle) if args.hidden_seconds > 0 else None
        if hidden is not None:
            log(f"{name}: cpu with every window minimised {hidden:.1f} %")
        return {"first_frame_ms": ff, "cpu_percent": round(cpu, 2),
                "cpu_hidden_percent": None if hidden is None else round(hidden, 2),
                "cpu_locked_percent": None if locked is None else round(locked, 2), "rss_mb": round(rss / 1024, 1),
                "pss_mb": round(pss / 1024, 1), "processes": nproc, "screenshot": shot}
    finally:
        kill_tree(proc)


def cpu_locked(display, proc, seconds, settle):
    """CPU of the tree while the session's screen saver has the screen locked (its windows stay as
    they are); the screen is unlocked again afterwards."""
    display.lock_screen(True)
    try:
        time.sleep(settle)
        before = proctree.cpu_ticks(proc.pid)
        t_before = time.time()
        time.sleep(seconds)
        return proctree.cpu_percent(before, proctree.cpu_ticks(proc.pid), time.time() - t_before)
    finally:
        display.lock_screen(False)


def cpu_hidden(display, proc, seconds, settle):
    """CPU of the tree while none of its windows is on screen: every visible window of the tree is
    minimised (for nubo the pet window; its panel is already hidden), which the web engines treat as
    a hidden page."""
    pids = proctree.tree(proc.pid)
    wins = [w for pid in pids for w in display.windows_of(pid)]
    if not wins:
        return None
    for w in wins:
        subprocess.run(["xdotool", "windowminimize", str(w)], env=display.env, capture_output=True)
    time.sleep(settle)
    before = proctree.cpu_ticks(proc.pid)
    t_before = time.time()
    time.sleep(seconds)
    return proctree.cpu_percent(before, proctree.cpu_ticks(proc.pid), time.time() - t_before)


def http_get_ok(url):
    with urllib.request.urlopen(url, timeout=2) as r:
        return r.status == 200


def start_service(results, build, wait_s=120):
    """The local pet service on 18790. Waits up to wait_s for a passing holder of the port (another
    run's service) to let go, then fails with a clear message."""
    data = tempfile.mkdtemp(prefix="nubo-bench-service-")
    deadline = time.time() + wait_s
    while True:
        if not port_taken(SERVICE_PORT):
            proc = start([os.path.join(build, "servers", "nubo-server"), "service", "--port", str(SERVICE_PORT),
                          "--data", data], dict(os.environ), os.path.join(results, "service.log"))
            try:
                wait_for(lambda: proc.poll() is not None or http_get_ok(f"http://127.0.0.1:{SERVICE_PORT}/embed/nubo/"),
                         20, "the pet service")
            except RuntimeError:
                kill_tree(proc)
                raise
            if proc.poll() is None:
                return proc, data
        if time.time() > deadline:
            shutil.rmtree(data, ignore_errors=True)
            raise SystemExit(f"bench: 127.0.0.1:{SERVICE_PORT} stays in use; the shipped program talks to the local "
                             f"pet service there, so the bench needs that port free")
        log(f"127.0.0.1:{SERVICE_PORT} is in use; waiting for it to be free")
        time.sleep(2)


def bind(display, build, home, results):
    """Signs in to the local service and stores the binding in a fresh HOME through the test build
    (the shipped program cannot be driven); the shipped program then starts bound."""
    r = subprocess.run(["node", os.path.join(BENCH, "lib", "bind.mjs"),
                        f"http://127.0.0.1:{SERVICE_PORT}/mcp", os.path.join(build, "shell", "nubo-automation"),
                        json.dumps(program_env(display, home))],
                       capture_output=True, text=True, timeout=180)
    with open(os.path.join(results, "bind.log"), "w") as f:
        f.write(r.stdout + r.stderr)
    if r.returncode != 0:
        raise RuntimeError(f"binding the pet failed; see {results}/bind.log")
    wait_for(lambda: not port_taken(INSTANCE_PORT), 15, "the test build to end")
    return json.loads(r.stdout.strip().splitlines()[-1])


def ratio(a, b):
    return round(a / b, 2) if a is not None and b else None


FIGURES = ("first_frame_ms", "cpu_percent", "cpu_hidden_percent", "cpu_locked_percent", "rss_mb", "pss_mb")


def combine(runs):
    """The median of each figure over the runs, with its spread (lowest and highest), and each
    ratio's median and spread taken run by run (programs measured in one run share its load)."""
    programs = sorted({p for r in runs for p in r})
    res = {}
    for p in programs:
        res[p] = {}
        for key in FIGURES + ("processes",):
            vals = [r[p][key] for r in runs if p in r and r[p].get(key) is not None]
            res[p][key] = statistics.median(vals) if vals else None
            res[p][key + "_runs"] = vals
    ratios = {}
    for key in FIGURES:
        ratios[key] = {}
        for other, name in (("chromium", "to_chromium"), ("floor", "to_floor")):
            per_run = [ratio(r.get("nubo", {}).get(key), r.get(other, {}).get(key)) for r in runs]
            per_run = [x for x in per_run if x is not None]
            ratios[key][name] = statistics.median(per_run) if per_run else None
            ratios[key][name + "_runs"] = per_run
    return res, ratios


def cell(vals, fmt, suffix=""):
    """Median of vals, with the lowest and highest in brackets when there is more than one."""
    if not vals:
        return "–"
    text = fmt.format(statistics.median(vals)) + suffix
    if len(vals) > 1:
        text += f" ({fmt.format(min(vals))}–{fmt.format(max(vals))})"
    return text


def table(res, ratios):
    cols = [("nubo", "nubo"), ("chromium", "Chromium (embed page)"), ("floor", "native floor")]
    rows = [("first frame (ms)", "first_frame_ms", "{:.0f}"), ("CPU, pet animating (% of one core)", "cpu_percent", "{:.1f}"),
            ("CPU, all windows hidden (% of one core)", "cpu_hidden_percent", "{:.1f}"),
            ("CPU, screen locked (% of one core)", "cpu_locked_percent", "{:.1f}"),
            ("RSS (MB)", "rss_mb", "{:.0f}"), ("PSS (MB)", "pss_mb", "{:.0f}"), ("processes", "processes", "{:.0f}")]
    out = ["| figure | " + " | ".join(c[1] for c in cols) + " | nubo / Chromium | nubo / floor |",
           "|---|" + "---:|" * (len(cols) + 2)]
    for label, key, fmt in rows:
        cells = [cell(res.get(c[0], {}).get(key + "_runs"), fmt) for c in cols]
        r = ratios.get(key, {})
        r1 = cell(r.get("to_chromium_runs"), "{:.2f}", "×") if r else "–"
        r2 = cell(r.get("to_floor_runs"), "{:.2f}", "×") if r else "–"
        out.append(f"| {label} | " + " | ".join(cells) + f" | {r1} | {r2} |")
    return "\n".join(out)


def main():
    global PROBE
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cpu-seconds", type=float, default=60)
    ap.add_argument("--only", default="nubo,chromium,floor")
    ap.add_argument("--hidden-seconds", type=float, default=30)
    ap.add_argument("--locked-seconds", type=float, default=30)
    ap.add_argument("--no-bind", action="store_true")
    ap.add_argument("--label", default="")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    PROBE = os.path.join(args.build, "bench", "nubo-bench-probe")
    results = os.path.join(BENCH, "results")
    os.makedirs(results, exist_ok=True)
    only = args.only.split(",")

    # The program's instance port and the service port 18790 are fixed: every run of the real
    # program (tests, benches) holds this lock while it runs, so take it for the whole run.
    import fcntl
    lock = open(LOCK_FILE, "a")
    log("waiting for the program lock", LOCK_FILE)
    fcntl.flock(lock, fcntl.LOCK_EX)
    load_before = os.getloadavg()[0]
    display = None
    service = None
    runs = []
    try:
        display = XDisplay(results)
        if args.locked_seconds > 0:
            display.start_screen_saver(os.path.join(args.build, "tests", "screensaver", "mock_screensaver"))
        service, service_data = start_service(results, args.build)
        # The programs take turns within each run, so that a run's ratios share its load.
        for run in range(args.runs):
            log(f"run {run + 1} of {args.runs}")
            res = {}
            runs.append(res)
            if "nubo" in only:
                if port_taken(INSTANCE_PORT):
                    raise SystemExit(f"bench: 127.0.0.1:{INSTANCE_PORT} is in use: another copy of the program runs")
                home = tempfile.mkdtemp(prefix="nubo-bench-home-")
                try:
                    bound = None
                    if not args.no_bind:
                        bound = bind(display, args.build, home, results)
                        log("bound to pet", bound.get("pet_id"))
                    res["nubo"] = measure(display, "nubo", [os.path.join(args.build, "shell", "nubo")],
                                          program_env(display, home), args, results)
                    res["nubo"]["bound"] = bound is not None
                finally:
                    shutil.rmtree(home, ignore_errors=True)
            if "chromium" in only:
                profile = tempfile.mkdtemp(prefix="nubo-bench-chromium-")
                try:
                    res["chromium"] = measure(display, "chromium", [
                        "/usr/bin/chromium", f"--app=http://127.0.0.1:{SERVICE_PORT}/embed/nubo/",
                        "--window-size=160,200", "--window-position=320,380", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--disable-gpu", "--disable-features=Translate", "--no-default-browser-check", "--password-store=basic",
                        *(["--no-sandbox"] if os.geteuid() == 0 else []),
                        f"--user-data-dir={profile}"], program_env(display, profile), args, results)
                finally:
                    shutil.rmtree(profile, ignore_errors=True)
            if "floor" in only:
                res["floor"] = measure(display, "floor", [os.path.join(args.build, "bench", "nubo-bench-floor"),
                                                          "--x", "325", "--y", "400"], dict(display.env), args, results)
    finally:
        if service:
            kill_tree(service)
            shutil.rmtree(service_data, ignore_errors=True)
        if display:
            display.stop()
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()

    res, ratios = combine(runs)
    report = {
        "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "label": args.label,
        "cpu_seconds": args.cpu_seconds,
        "load_average_at_start": round(load_before, 2),
        "load_average_at_end": round(os.getloadavg()[0], 2),
        "cores": os.cpu_count(),
        "runs": len(runs),
        "results": res,
        "ratios": ratios,
        "per_run": runs,
        "table": table(res, ratios),
    }
    with open(os.path.join(results, "latest.json"), "w") as f:
        json.dump(report, f, indent=2)
    print(report["table"])
    print(f"\nMedian of {len(runs)} runs (lowest–highest in brackets; ratios taken run by run). "
          f"CPU sampled over {args.cpu_seconds:g} s per program after a 3 s settle; load average "
          f"{report['load_average_at_start']} at start, {report['load_average_at_end']} at end, {report['cores']} cores.")
    return report


if __name__ == "__main__":
    main()
