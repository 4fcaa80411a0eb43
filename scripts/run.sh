#!/usr/bin/env bash
# Builds everything (installing what is missing), starts the bundled local pet service and then the
# pet. Without a display it runs the pet on a virtual display and writes a screenshot of it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh -DNUBO_BUILD_TESTS=OFF

# The companion server's command line, as the panel shows it, runs through npx: make the
# @nubo/server package available to this user's npm.
if [ -d packages/nubo-server ] && ! npm ls -g @nubo/server >/dev/null 2>&1; then
  npm install -g --no-audit --no-fund ./packages/nubo-server >/dev/null 2>&1 ||
    echo "note: could not install @nubo/server globally; run 'npm install -g ./packages/nubo-server' to use adopter mode" >&2
fi

service_port=18790
if ! (exec 3<>/dev/tcp/127.0.0.1/$service_port) 2>/dev/null; then
  echo "Starting the local pet service on 127.0.0.1:$service_port"
  build/servers/nubo-server service --port "$service_port" &
  service_pid=$!
  trap 'kill $service_pid 2>/dev/null || true' EXIT
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  shot=${NUBO_SCREENSHOT:-$PWD/build/nubo-screenshot.png}
  echo "No display found: running the pet on a virtual display"
  Xvfb :77 -screen 0 1440x900x24 -nolisten tcp &
  xvfb=$!
  trap 'kill ${service_pid:-} $xvfb ${wm:-} ${comp:-} ${pet:-} 2>/dev/null || true' EXIT
  export DISPLAY=:77
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 & wm=$!
  picom --backend xrender >/dev/null 2>&1 & comp=$!
  dbus-run-session -- build/shell/nubo & pet=$!
  sleep 6
  import -window root "$shot"
  echo "Screenshot of the pet: $shot"
  exit 0
fi

exec build/shell/nubo
