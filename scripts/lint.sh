#!/usr/bin/env bash
# The style checks: clang-format over the tracked C/C++ files, Prettier and ESLint over the rest.
# Changes nothing; exits non-zero on the first tool with a finding. scripts/setup.sh must have run
# (it installs the tools). To fix what it finds: clang-format -i FILES, npx prettier --write FILES.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' '*.hpp' '*.cc' | xargs -0 clang-format --dry-run -Werror
npx prettier --check --log-level warn .
npx eslint --max-warnings 0 .
