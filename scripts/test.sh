#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, checks format and lint (scripts/lint.sh; a finding
# fails the run before any suite) and runs every test suite through ctest. Suites that need
# servers, a virtual display or a browser start them themselves.
#
#   scripts/test.sh [CTEST_ARGS...]
#   scripts/test.sh CMAKE_ARGS... -- [CTEST_ARGS...]
# Arguments before a "--" configure the build (they go to setup.sh, then CMake); the others go to
# ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
configure=()
if [[ " $* " == *" -- "* ]]; then
  while (($#)) && [ "$1" != "--" ]; do
    configure+=("$1")
    shift
  done
  shift
fi
# The tests are switched on whatever an earlier configure (scripts/run.sh builds without them) left
# in the CMake cache; arguments given here still come after and win. ctest fails when nothing ran.
scripts/setup.sh -DNUBO_BUILD_TESTS=ON "${configure[@]}"
scripts/lint.sh
cd build
ctest --output-on-failure --no-tests=error --timeout 900 "$@"
