#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build, test and run the shell.
# Safe to run again: it installs only what is missing.
#
#   bash scripts/setup.sh          # everything
#   bash scripts/setup.sh --dev    # what scripts/dev.sh needs: the window and the page
set -euo pipefail
cd "$(dirname "$0")/.."

dev_only=false
[ "${1:-}" = --dev ] && dev_only=true

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

# What the window builds and runs with, in either mode.
packages=(
  build-essential cmake ninja-build pkg-config git
  ffmpeg
  libsimdjson-dev libsodium-dev libbrotli-dev libcurl4-openssl-dev libarchive-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libfribidi-dev libfontconfig-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  fonts-dejavu-core
  # A brand font that Debian packages: the app uses Debian's file rather than a copy.
  fonts-manrope
  # Texts the brand fonts lack: DejaVu has Latin, Greek, Cyrillic, Hebrew and Arabic; these
  # add Chinese, Japanese and Korean (5 MB, where Noto CJK takes 91 MB) and Devanagari.
  fonts-wqy-microhei fonts-lohit-deva
)
# The tests, benchmarks, fuzzing, documentation and packaging.
$dev_only || packages+=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang llvm libclang-rt-14-dev clang-format
  xvfb xauth minisign openssl
  librsvg2-bin desktop-file-utils appstream help2man man-db bash-completion x11-utils file dpkg-dev
  lintian
)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Brand fonts for text burn-in: the OFL TTFs shipped in npm's @expo-google-fonts packages,
# renamed to the file names the font table uses. Manrope is Debian's (fonts-manrope, above);
# a copy an older setup fetched goes.
fonts=(
  "inter 600SemiBold Inter_600SemiBold Inter-SemiBold"
  "anton 400Regular Anton_400Regular Anton-Regular"
  "oswald 600SemiBold Oswald_600SemiBold Oswald-SemiBold"
  "baloo-2 700Bold Baloo2_700Bold Baloo2-Bold"
  "caveat 700Bold Caveat_700Bold Caveat-Bold"
  "bungee 400Regular Bungee_400Regular Bungee-Regular"
  "fredoka 600SemiBold Fredoka_600SemiBold Fredoka-SemiBold"
  "fraunces 600SemiBold Fraunces_600SemiBold Fraunces-SemiBold"
  "bebas-neue 400Regular BebasNeue_400Regular BebasNeue-Regular"
  "ibm-plex-sans 500Medium IBMPlexSans_500Medium IBMPlexSans-Medium"
  "archivo-black 400Regular ArchivoBlack_400Regular ArchivoBlack-Regular"
  "dancing-script 700Bold DancingScript_700Bold DancingScript-Bold"
  "barlow-condensed 700Bold BarlowCondensed_700Bold BarlowCondensed-Bold"
  "playfair-display 700Bold PlayfairDisplay_700Bold PlayfairDisplay-Bold"
  "space-grotesk 600SemiBold SpaceGrotesk_600SemiBold SpaceGrotesk-SemiBold"
)
mkdir -p fonts
rm -f fonts/Manrope-Bold.ttf
work=""
for entry in "${fonts[@]}"; do
  read -r package folder source target <<<"$entry"
  [ -s "fonts/$target.ttf" ] && continue
  if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
  fi
  echo "setup: fetching font $target"
  (cd "$work" && npm pack --silent "@expo-google-fonts/$package" >/dev/null)
  tarball=$(ls "$work"/expo-google-fonts-"$package"-*.tgz)
  tar -xzf "$tarball" -C "$work" "package/$folder/$source.ttf"
  mv "$work/package/$folder/$source.ttf" "fonts/$target.ttf.part"
  mv "fonts/$target.ttf.part" "fonts/$target.ttf"
  rm -rf "$work/package" "$tarball"
done

# npm ci in folder $1, as pinned in its package-lock.json; again only when that changes.
npm_tools() {
  if ! cmp -s "$1/package-lock.json" "$1/node_modules/.installed-lock.json"; then
    echo "setup: installing $2 (npm ci in $1)"
    (cd "$1" && npm ci --no-audit --no-fund --silent)
    cp "$1/package-lock.json" "$1/node_modules/.installed-lock.json"
  fi
}

# Vite and tsc for the reference page.
npm_tools page "the reference page's tools"
$dev_only && exit 0

# Sample media for the showcase edit, made by ffmpeg's own generators (nothing downloaded).
media=showcase/media
make_media() {
  local name=$1; shift
  [ -s "$media/$name" ] && return 0
  mkdir -p "$media"
  ffmpeg -y -hide_banner -loglevel error "$@" "$media/$name.part.${name##*.}"
  mv "$media/$name.part.${name##*.}" "$media/$name"
}
make_media intro.mp4 -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=7" \
  -f lavfi -i "sine=frequency=220:duration=7" -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest
make_media city.mp4 -f lavfi -i "mandelbrot=size=1280x720:rate=30,trim=duration=7" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p
make_media bars.mp4 -f lavfi -i "smptehdbars=size=640x360:rate=30:duration=4" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p
make_media music.m4a -f lavfi -i "aevalsrc=0.25*sin(2*PI*(220+20*sin(2*PI*0.5*t))*t)+0.2*sin(2*PI*330*t)*(0.5+0.5*sin(2*PI*2*t)):s=48000:d=12" \
  -c:a aac -b:a 128k
make_media voice.wav -f lavfi -i "aevalsrc=0.5*sin(2*PI*180*t)*(0.5+0.5*sin(2*PI*5*t))*lt(mod(t\,1.2)\,0.9):s=48000:d=4"

# tsc and ajv for the page API checks.
npm_tools tests/page_api "the page API checks' tools"
