#!/usr/bin/env bash
# Sets up the machine, builds, and renders the bundled showcase edit with `qv export`: a
# cross-fade, colour looks, effects, a censored region, a video layer, a picture element,
# animated text, burned-in subtitles and a music bed ducked under a voice-over.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

mkdir -p out
echo "rendering showcase/showcase.json ..."
output=$(build/default/bin/qv export showcase/showcase.json)
echo "the showcase MP4 is at $(pwd)/$output"
