#!/usr/bin/env bash
# Sets up the machine, builds, and renders the bundled showcase edit with `qv export`: a
# cross-fade, colour looks, effects, a censored region, a video layer, a picture element,
# animated text, burned-in subtitles and a music bed ducked under a voice-over. The
# showcase's paths are taken from its own folder; qv prints the video's path as resolved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

echo "rendering showcase/showcase.json ..."
output=$(build/default/bin/qv export showcase/showcase.json)
echo "the showcase MP4 is at $output"
