#!/usr/bin/env bash
# Makes a self-update release of the desktop shell:
#
#   scripts/release.sh INSTALL_DIR VERSION URL_BASE SECRET_KEY OUT_DIR [NOTES]
#
# packs the contents of INSTALL_DIR (the installed application folder) into
# OUT_DIR/qv-studio-VERSION-linux-x86_64.tar.gz, signs it with minisign (VERSION goes into
# the signed trusted comment) and writes OUT_DIR/latest.json, the manifest that the updater
# reads from ".../updates/latest.json".
# Upload both files so that the package is served at URL_BASE/<package file name>.
#
# SECRET_KEY is a minisign secret key without a password (made with `minisign -G -W`), so
# that releases can be made unattended; its public half, as base64 of the .pub file, is
# the updater's build-time key. Keep the secret key out of the repository.
set -euo pipefail

if [ $# -lt 5 ] || [ $# -gt 6 ]; then
  echo "usage: $0 INSTALL_DIR VERSION URL_BASE SECRET_KEY OUT_DIR [NOTES]" >&2
  exit 2
fi
install_dir=$1
version=$2
url_base=${3%/}
secret_key=$4
out_dir=$5
has_notes=0
if [ $# -eq 6 ]; then
  has_notes=1
  notes=$6
fi

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$'
if ! [[ $version =~ $semver ]]; then
  echo "release: version '$version' is not MAJOR.MINOR.PATCH[-PRERELEASE]" >&2
  exit 2
fi
[ -d "$install_dir" ] || { echo "release: '$install_dir' is not a directory" >&2; exit 2; }
[ -f "$secret_key" ] || { echo "release: no secret key at '$secret_key'" >&2; exit 2; }
command -v minisign >/dev/null || { echo "release: minisign is not installed" >&2; exit 2; }
mkdir -p "$out_dir"

name="qv-studio-$version-linux-x86_64.tar.gz"
package="$out_dir/$name"

# Sorted names and neutral owners: the same tree always packs to the same listing.
tar -C "$install_dir" --sort=name --owner=0 --group=0 --numeric-owner -czf "$package" .

# The trusted comment is what minisign writes by default plus a "version:VERSION" token:
# it is signed, and the updater installs a package only when that version is the one the
# manifest offers, so an older signed package cannot be passed off as a newer release.
trusted_comment="timestamp:$(date +%s)"$'\t'"file:$name"$'\t'"hashed"$'\t'"version:$version"

# No standard input: a key that does wrongly ask for a password fails instead of hanging.
rm -f "$package.minisig"
minisign -S -s "$secret_key" -m "$package" -t "$trusted_comment" </dev/null >/dev/null

# JSON string literal of $1: quotes, backslashes and control characters escaped.
json_string() {
  local s=$1 c i out
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  for ((i = 1; i < 32; i++)); do
    printf -v c '%b' "\\x$(printf '%02x' "$i")"
    if [[ $s == *"$c"* ]]; then
      printf -v out '\\u%04x' "$i"
      s=${s//"$c"/$out}
    fi
  done
  printf '"%s"' "$s"
}

signature=$(<"$package.minisig")
pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
manifest="$out_dir/latest.json"
{
  printf '{\n'
  printf '  "version": %s,\n' "$(json_string "$version")"
  if [ "$has_notes" = 1 ]; then
    printf '  "notes": %s,\n' "$(json_string "$notes")"
  fi
  printf '  "pub_date": %s,\n' "$(json_string "$pub_date")"
  printf '  "platforms": {\n'
  printf '    "linux-x86_64": {\n'
  printf '      "url": %s,\n' "$(json_string "$url_base/$name")"
  printf '      "signature": %s\n' "$(json_string "$signature"$'\n')"
  printf '    }\n'
  printf '  }\n'
  printf '}\n'
} >"$manifest.tmp"
# Readers of the served folder see the old manifest or the new one, never half of one.
mv -f "$manifest.tmp" "$manifest"
echo "release: $package and $manifest"
