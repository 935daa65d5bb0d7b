#!/usr/bin/env bash
# The first step of a release: builds the app and makes its two installable forms.
#
#   scripts/package.sh OUT_DIR
#
# OUT_DIR/qv-studio-desktop_VERSION_amd64.deb is the Debian package: it installs into /usr,
# and apt updates it (the app refuses to replace itself there).
# OUT_DIR/qv-studio/ is the self-contained folder that users unpack into a folder of their
# own and that updates itself: pack and sign it with
#   scripts/release.sh OUT_DIR/qv-studio VERSION URL_BASE SECRET_KEY OUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ]; then
  echo "usage: $0 OUT_DIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
out=$(realpath "$out")

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default

cpack --config build/default/CPackConfig.cmake -B "$out/cpack" >/dev/null
mv "$out"/cpack/qv-studio-desktop_*.deb "$out/"
rm -rf "$out/cpack"

# The build tree's bin folder holds tests and benchmarks too: only the app's parts go in.
bin=build/default/bin
folder="$out/qv-studio"
rm -rf "$folder"
mkdir -p "$folder"
for program in qv-studio qv; do
  strip --strip-unneeded -o "$folder/$program" "$bin/$program"
done
cp -P "$bin/ffmpeg" "$folder/ffmpeg"
cp -R "$bin/fonts" "$bin/icons" "$folder/"
ls "$out"
