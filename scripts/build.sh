#!/usr/bin/env bash
# Sets up the machine and builds the default preset: what the main job and the benchmarks
# start from.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
mkdir -p out
