"""Process-tree figures from /proc: CPU ticks, RSS and PSS summed over a process and all its
descendants (web processes, Chromium's zygotes and renderers, sandbox helpers)."""
import os

CLK_TCK = os.sysconf("SC_CLK_TCK")


def _stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # the command name may hold spaces and parentheses: split after the last ')'
    rest = text[text.rindex(")") + 2 :].split()
    ppid = int(rest[1])
    utime, stime = int(rest[11]), int(rest[12])
    return ppid, utime + stime


def tree(root):
    """The pids of root and its descendants, alive now."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid, _ = _stat(int(name))
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_ticks(root):
    """{pid: utime+stime} over the tree."""
    ticks = {}
    for pid in tree(root):
        try:
            ticks[pid] = _stat(pid)[1]
        except (OSError, ValueError):
            pass
    return ticks


def cpu_percent(before, after, seconds):
    """% of one core used by the tree between two cpu_ticks() samples (processes born in between
    count from zero; ones that ended in between are lost, which the bench avoids by settling)."""
    used = sum(t - before.get(pid, 0) for pid, t in after.items())
    return 100.0 * used / CLK_TCK / seconds


def memory_kb(root):
    """(rss, pss) in kB summed over the tree."""
    rss = pss = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def count(root):
    return len(tree(root))


def pss_by_name_kb(root):
    """{command name: pss} over the tree, so a soak shows which process grows."""
    out = {}
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        out[name] = out.get(name, 0) + int(line.split()[1])
        except OSError:
            pass
    return out
