#!/usr/bin/env bash
# The benchmark: nubo beside the same jellyfish in Chromium and beside a native floor.
#
#   bench/run.sh                    table of first frame, CPU (60 s), RSS and PSS, the median of
#                                   three runs with their spread; writes bench/results/latest.json
#                                   and bench/RESULTS.md
#   bench/run.sh --runs N           N runs instead of three
#   bench/run.sh --quick            the same with 10 s of CPU sampling (a smoke run)
#   bench/run.sh --cpu-seconds N    N seconds of CPU sampling per program
#   bench/run.sh --hidden-seconds N N seconds of CPU sampling with every window minimised (30;
#                                   0 leaves that figure out)
#   bench/run.sh --locked-seconds N N seconds of CPU sampling with the screen locked by the
#                                   session's screen saver (30; 0 leaves that figure out)
#   bench/run.sh --soak 30m         the program for 30 minutes (animation, refresh ticks, a chat and
#                                   a poke every minute); RSS/PSS at start and end
#   bench/run.sh --server           nubo-server service beside the MCP SDK's TypeScript server:
#                                   calls per second at 16 sessions, median and p99 latency, alone
#                                   and beside 100 clients trickling their request heads; then 70
#                                   chats while the language-model tool hangs (nubo alone); the
#                                   servers take turns, median of --runs N (three) with the spread
#   bench/run.sh --server --baseline BIN   the same with another nubo-server binary (an older
#                                   build) taking its turn beside them
#   bench/run.sh --server --shared  the pet service as many people share it: one instance on
#                                   SQLite, one on PostgreSQL, two on PostgreSQL behind HAProxy
#                                   with TLS; calls/s, median and p99 at 16 and 64 sessions
#                                   (--sessions 16,64), median of --runs N; needs the Debian
#                                   packages postgresql and haproxy
#
# Builds what it needs into build-bench/ (or --build-dir DIR). Needs the Debian packages of
# scripts/setup.sh (Xvfb, openbox, picom, WebKitWebDriver, chromium, imagemagick) and node_modules.
# Holds /tmp/nubo-e2e.lock while the real program runs; the local pet service must be able to
# take 127.0.0.1:18790, the origin the program has compiled in.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
mode=main
pass=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --quick) pass+=(--cpu-seconds 10); shift ;;
    --cpu-seconds) pass+=(--cpu-seconds "$2"); shift 2 ;;
    --only|--label|--hidden-seconds|--locked-seconds|--runs) pass+=("$1" "$2"); shift 2 ;;
    --soak) mode=soak; pass+=(--duration "$2"); shift 2 ;;
    --server) [[ $mode == shared ]] || mode=server; shift ;;
    --shared) mode=shared; shift ;;
    --sessions|--seconds) pass+=("$1" "$2"); shift 2 ;;
    --baseline) pass+=(--baseline "$(realpath "$2")"); shift 2 ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

[[ -d "$root/node_modules/@modelcontextprotocol/sdk" ]] || (cd "$root" && npm ci)
if [[ ! -f "$build/CMakeCache.txt" ]] || ! grep -q '^NUBO_ALLOW_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DNUBO_BUILD_TESTS=OFF -DNUBO_ALLOW_AUTOMATION=ON >/dev/null
fi
cmake --build "$build" -j2 --target nubo nubo-automation nubo-server nubo-bench-floor nubo-bench-probe \
  mock_screensaver >/dev/null

mkdir -p "$here/results"
case "$mode" in
  main)
    python3 "$here/lib/bench.py" --build "$build" "${pass[@]}"
    ;;
  soak) python3 "$here/lib/soak.py" --build "$build" "${pass[@]}" ;;
  server)
    npx tsc --outDir "$here/results/js" --module nodenext --moduleResolution nodenext --target es2022 \
      --skipLibCheck "$here/sdk-server.ts"
    node "$here/lib/server-bench.mjs" --build "$build" --sdk-server "$here/results/js/sdk-server.js" "${pass[@]}"
    ;;
  shared)
    node "$here/lib/shared-bench.mjs" --build "$build" "${pass[@]}"
    exit 0
    ;;
esac
python3 "$here/lib/report.py" "$here/results" "$here/RESULTS.md"
