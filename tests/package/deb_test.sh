#!/usr/bin/env bash
# Builds the Debian package from a built tree, unpacks it into a scratch root and checks
# what a user who installs it gets: the files in their places, the package's dependencies
# and triggers, a valid desktop entry and metadata, `qv` working from /usr/bin with the
# source and build trees out of reach, and the installed window with its icon.
#
#   tests/package/deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/qv-deb-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
deb=$(ls "$work"/pkg/qv-studio-desktop_*.deb)

# ---- The package's control data ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qv-studio-desktop ] || fail "package name $(field Package)"
[ "$(field Version)" = 0.1.0 ] || fail "version $(field Version)"
depends=$(field Depends)
# From the binaries (dpkg-shlibdeps) and the ones we run rather than link.
for needed in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsodium23 ffmpeg \
  fonts-dejavu-core fonts-manrope; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers >"$work/triggers"
grep -qx "activate-noawait /usr/share/applications" "$work/triggers" || fail "no desktop trigger"
grep -qx "activate-noawait /usr/share/icons/hicolor" "$work/triggers" || fail "no icon trigger"

# Debian's own package checks: an error or a warning fails.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian finds errors or warnings in the package"; }

# ---- The files, installed into a scratch root ----
root="$work/root"
dpkg -x "$deb" "$root"
usr="$root/usr"
for file in bin/qv bin/qv-studio share/qv-studio/fonts/Inter-SemiBold.ttf \
  share/applications/com.quorvane.studio.desktop \
  share/metainfo/com.quorvane.studio.metainfo.xml \
  share/icons/hicolor/scalable/apps/com.quorvane.studio.svg \
  share/icons/hicolor/16x16/apps/com.quorvane.studio.png \
  share/icons/hicolor/512x512/apps/com.quorvane.studio.png \
  share/qv-studio/api/qv.d.ts share/qv-studio/api/render-manifest.schema.json \
  share/qv-studio/api/render-manifest.strict.schema.json \
  share/bash-completion/completions/qv share/doc/qv-studio-desktop/copyright; do
  [ -s "$usr/$file" ] || fail "the package lacks usr/$file"
done
ls "$usr"/share/man/man1/qv.1.gz "$usr"/share/man/man1/qv-studio.1.gz >/dev/null ||
  fail "the package lacks the man pages"
[ "$(readlink "$usr/libexec/qv-studio/ffmpeg")" = ../../bin/ffmpeg ] ||
  fail "the sidecar is not Debian's ffmpeg: $(ls -l "$usr/libexec/qv-studio/ffmpeg")"
# Manrope is Debian's (fonts-manrope), not a copy.
[ ! -e "$usr/share/qv-studio/fonts/Manrope-Bold.ttf" ] || fail "the package bundles Manrope"
desktop-file-validate "$usr/share/applications/com.quorvane.studio.desktop" ||
  fail "the installed desktop entry is not valid"
appstreamcli validate --no-net "$usr/share/metainfo/com.quorvane.studio.metainfo.xml" >/dev/null ||
  fail "the installed metadata is not valid"

# What `Depends: ffmpeg` puts beside the package in /usr, where the sidecar links to.
ln -s /usr/bin/ffmpeg "$usr/bin/ffmpeg"

# ---- Tiny media, made before the trees are hidden ----
ffmpeg -v error -f lavfi -i "testsrc2=size=320x180:rate=30:duration=1" \
  -f lavfi -i "sine=frequency=440:duration=1" -c:v libx264 -pix_fmt yuv420p -c:a aac \
  -shortest "$work/clip.mp4"
cat >"$work/edit.json" <<EOF
{"version": 1,
 "output": {"path": "$work/out.mp4", "width": 320, "height": 180, "fps": 30},
 "durationSec": 1,
 "video": [{"sourcePath": "$work/clip.mp4", "atSec": 0, "durSec": 1, "srcInSec": 0}],
 "overlays": [{"text": "Hello", "fontId": "inter", "atSec": 0, "durSec": 1,
               "xFrac": 0.5, "yFrac": 0.3, "sizePct": 8, "color": "#ffffff"},
              {"text": "World", "fontId": "manrope", "atSec": 0, "durSec": 1,
               "xFrac": 0.5, "yFrac": 0.7, "sizePct": 8, "color": "#ffffff"}]}
EOF

# ---- Run from the scratch root, in a mount namespace where the trees are empty ----
namespace=(unshare --mount)
[ "$(id -u)" = 0 ] || namespace=(unshare --mount --map-root-user)
"${namespace[@]}" true 2>/dev/null || { echo "SKIP: no mount namespace here" >&2; exit 77; }

# What each script run in the namespace starts with: the trees hidden under empty folders.
cat >"$work/hidden.sh" <<'EOF'
set -euo pipefail
usr=$1 work=$2 source=$3 build=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
mount -t tmpfs none "$source"
case "$build" in "$source"/*) ;; *) mount -t tmpfs none "$build" ;; esac
[ -z "$(ls -A "$source")" ] || fail "the source tree is still in reach"
cd /
export XDG_DATA_HOME="$work/data" HOME="$work/home"
mkdir -p "$HOME"
EOF

cat >"$work/installed.sh" <<'EOF'
source "$2/hidden.sh"
"$usr/bin/qv" --version | grep -q "0.1.0" || fail "qv --version"
"$usr/bin/qv" commands >"$work/commands.txt" || fail "qv commands"
grep -q "^export_render " "$work/commands.txt" || fail "qv commands lacks export_render"

# The brand fonts come from the package's share folder, or Debian's for one Debian
# packages, not a fallback.
"$usr/bin/qv" export --dry-run "$work/edit.json" >"$work/dry-run.json"
grep -qF "$usr/share/qv-studio/fonts/Inter-SemiBold.ttf" "$work/dry-run.json" ||
  fail "the export does not draw with the installed Inter: $(cat "$work/dry-run.json")"
grep -qF "/usr/share/fonts/truetype/manrope/Manrope-Bold.ttf" "$work/dry-run.json" ||
  fail "the export does not draw with Debian's Manrope: $(cat "$work/dry-run.json")"
"$usr/bin/qv" export "$work/edit.json" >/dev/null 2>"$work/export.log" ||
  { cat "$work/export.log" >&2; fail "qv export from the installed tree"; }
frames=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=nb_read_frames -of csv=p=0 "$work/out.mp4")
[ "$frames" = 30 ] || fail "the export has $frames frames, not 30"

# The package manager owns /usr: installing an update is refused before any download.
if "$usr/bin/qv" call update_install '{}' >"$work/update.out" 2>"$work/update.err"; then
  fail "update_install succeeded in a package's prefix"
fi
grep -qF "was installed by a package manager, which updates this install" "$work/update.err" ||
  fail "update_install: $(cat "$work/update.err")"
EOF
"${namespace[@]}" bash "$work/installed.sh" "$usr" "$work" "$source" "$build"

# ---- The installed window under a virtual display, with its icon ----
cat >"$work/window.sh" <<'EOF'
source "$2/hidden.sh"
"$usr/bin/qv-studio" >"$work/window.log" 2>&1 &
app=$!
window=""
for _ in $(seq 1 300); do
  window=$(xwininfo -root -tree | awk '/"Quorvane Studio"/ {print $1; exit}')
  [ -n "$window" ] && xprop -id "$window" _NET_WM_ICON | grep -q "Icon (" && break
  kill -0 "$app" 2>/dev/null || { cat "$work/window.log" >&2; fail "qv-studio ended"; }
  sleep 0.1
done
[ -n "$window" ] || fail "no window titled Quorvane Studio"
xprop -id "$window" _NET_WM_ICON >"$work/icon.txt"
# GTK picks the sizes it sends; each must be one the package renders, from our theme.
grep -q "Icon (" "$work/icon.txt" || fail "the window has no icon"
if grep -o "Icon ([0-9]* x [0-9]*)" "$work/icon.txt" |
  grep -Ev "Icon \((16|24|32|48|64|128|256|512) x \1\)"; then
  fail "the window icon has a size the package does not install"
fi
kill -TERM "$app"
wait "$app" || fail "qv-studio did not end cleanly on SIGTERM"
EOF
"$source/tests/window/with_display.sh" "${namespace[@]}" bash "$work/window.sh" \
  "$usr" "$work" "$source" "$build" 2>"$work/display.log" ||
  { cat "$work/display.log" >&2; fail "the installed window"; }
echo "the installed package works"
