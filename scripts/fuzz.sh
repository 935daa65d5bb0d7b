#!/usr/bin/env bash
# Fuzzes the manifest decoder and the export planner. Usage: scripts/fuzz.sh [SECONDS]
# Prints libFuzzer's figures (executions, coverage) and any finding; crashing inputs are
# kept in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target manifest_fuzz >/dev/null
mkdir -p build/fuzz/corpus build/fuzz/findings
cp -n fuzz/corpus/* build/fuzz/corpus/ 2>/dev/null || true
status=0
build/fuzz/bin/manifest_fuzz -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build/fuzz/findings/ -dict=fuzz/manifest.dict \
  build/fuzz/corpus 2>build/fuzz/last-run.log || status=$?
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' build/fuzz/last-run.log || true
findings=$(ls build/fuzz/findings | wc -l)
echo "fuzz: ${seconds}s, findings: ${findings}"
if [ "$status" != 0 ] || [ "$findings" != 0 ]; then
  tail -n 40 build/fuzz/last-run.log
  exit 1
fi
