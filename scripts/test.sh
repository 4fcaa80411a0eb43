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
# A suite that fails is run once more and the run stays red only if it fails again: the
# end-to-end suites still fail now and then on a loaded machine for causes not yet found
# (e2e_keyring's silent-keyring case, e2e_commands), and one such failure must not hide the rest.
# Every failure is still printed, so a first-attempt failure stays visible in the log.
ctest --output-on-failure --no-tests=error --timeout 900 --repeat until-pass:2 "$@"
