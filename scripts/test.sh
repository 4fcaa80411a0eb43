#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine and runs every test suite through ctest. Suites
# that need servers, a virtual display or a browser start them themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd build
ctest --output-on-failure --timeout 900 "$@"
