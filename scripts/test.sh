#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds, and runs the whole test suite: as
# built for use, a short fuzz run of the manifest decoder and export planner, then the
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== format"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

run_suite() {
  echo "== $1: build"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  echo "== $1: test"
  ctest --preset "$1"
}

run_suite default
echo "== fuzz"
bash scripts/fuzz.sh 60
run_suite asan
