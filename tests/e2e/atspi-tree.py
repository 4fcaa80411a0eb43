#!/usr/bin/python3
"""The accessibility tree of one running program, read over AT-SPI as a screen reader reads it.

  atspi-tree.py enable        sets the accessibility bus's IsEnabled, so programs started after
                              this expose their tree
  atspi-tree.py dump PID      prints the trees of the program with this process id and of its
                              web processes as a JSON list, the program's first: role, name,
                              states, attributes, text, children
  atspi-tree.py listen PID    prints one JSON line per announcement-relevant event of that
                              program (children added, text inserted, focus) until killed;
                              "ready" first

Runs against the session bus of DBUS_SESSION_BUS_ADDRESS. Exits non-zero, with the reason on
stderr, when the program is not on the accessibility bus.
"""
import json
import subprocess
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def enable():
    subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
         "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
         "<true>"],
        check=True, stdout=subprocess.DEVNULL)


def descends_from(p, pid):
    """Whether process p is pid or one of its descendants (the web views run in child processes)."""
    for _ in range(64):
        if p == pid:
            return True
        try:
            with open(f"/proc/{p}/stat") as f:
                p = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
        if p <= 1:
            return False
    return False


def apps_of(pid):
    """The program's applications on the bus: its own and its web processes', its own first."""
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and descends_from(app.get_process_id(), pid):
                found.append((app.get_process_id() != pid, app))
        except GLib.Error:
            continue
    return [app for _, app in sorted(found, key=lambda f: f[0])]


def states(node):
    s = node.get_state_set()
    return sorted(Atspi.StateType(t).value_nick for t in s.get_states())


def text_of(node):
    t = node.get_text_iface()
    if t is None:
        return None
    n = t.get_character_count()
    return t.get_text(0, n) if n > 0 else ""


def describe(node, depth=0):
    try:
        d = {
            "role": node.get_role_name(),
            "name": node.get_name() or "",
            "states": states(node),
        }
        attrs = node.get_attributes() or {}
        keep = {k: v for k, v in attrs.items()
                if k in ("container-live", "live", "tag", "xml-roles", "level", "container-atomic")}
        if keep:
            d["attributes"] = keep
        text = text_of(node)
        if text:
            d["text"] = text
        if depth < 80:
            kids = []
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    kids.append(describe(child, depth + 1))
            if kids:
                d["children"] = kids
        return d
    except GLib.Error as e:
        return {"role": "gone", "error": str(e)}


def listen(pid):
    def on_event(event):
        src = event.source
        try:
            if src is None or not descends_from(src.get_process_id(), pid):
                return
            attrs = src.get_attributes() or {}
            item = {"type": event.type, "role": src.get_role_name(), "name": src.get_name() or "",
                    "live": attrs.get("container-live") or attrs.get("live") or ""}
            if event.type.startswith("object:children-changed"):
                child = event.any_data
                if child is not None:
                    item["child"] = describe(child)
            elif event.type.startswith("object:text-changed"):
                item["inserted"] = event.any_data if isinstance(event.any_data, str) else ""
            print(json.dumps(item, ensure_ascii=False), flush=True)
        except Exception as e:  # an object gone meanwhile, or one that cannot say
            print(json.dumps({"type": event.type, "error": str(e)}), flush=True)

    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:children-changed:add", "object:text-changed:insert",
                 "object:state-changed:focused", "object:state-changed:showing"):
        listener.register(kind)
    print("ready", flush=True)
    Atspi.event_main()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if sys.argv[1] == "enable":
        enable()
        return
    pid = int(sys.argv[2])
    if sys.argv[1] == "listen":
        listen(pid)
        return
    apps = apps_of(pid)
    if not apps:
        sys.exit(f"no application of process {pid} on the accessibility bus")
    print(json.dumps([describe(app) for app in apps], ensure_ascii=False))


if __name__ == "__main__":
    main()
