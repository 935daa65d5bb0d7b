#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures beside the reference it names.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
echo "== command table and document store"
build/default/bin/bridge_bench
echo "== manifest decoding and planning"
build/default/bin/export_bench
echo "== media ingest"
build/default/bin/ingest_bench showcase/media/intro.mp4
echo "== long edits: frames and ends against what the manifest asks"
build/default/bin/export_exact_bench
echo "== long edits at 1080p: one window against time windows (several minutes)"
build/default/bin/export_scale_bench
echo "== whole exports and their pre-flight"
build/default/bin/export_run_bench showcase/showcase.json
echo "== whole exports through qv export: the floor, one core, melt (about 15 minutes)"
bash scripts/bench_export.sh build/default/bin/qv
echo "== the window: bridge round trips, first paint, memory"
tests/window/with_display.sh build/default/bin/window_bench
