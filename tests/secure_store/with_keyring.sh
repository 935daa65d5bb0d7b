#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring providing
# the Secret Service, as a desktop session would.
#
# The keyring lives in a throwaway HOME (and runtime dir, so that the daemon's control
# socket cannot meet another run's). gnome-keyring only creates the login keyring, which
# backs the "default" alias, when it is given a non-empty password; without it every
# write would ask for a prompt. With no display, any prompt that is still asked for fails
# at once instead of waiting for someone to answer it.
set -euo pipefail

if [[ "${1:-}" != --inside-session ]]; then
  exec dbus-run-session -- "${BASH_SOURCE[0]}" --inside-session "$@"
fi
shift

HOME=$(mktemp -d)
export HOME
keyring_pid=""
cleanup() {
  if [[ -n "$keyring_pid" ]]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$HOME"
}
trap cleanup EXIT

unset DISPLAY WAYLAND_DISPLAY
export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$HOME/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
printf "qv-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# The daemon claims the Secret Service name only after it has forked; a call made before
# that would make the bus start a second daemon. Its process id is also what lets the
# cleanup stop it, since it outlives the bus when the bus goes away first.
for _ in $(seq 100); do
  if reply=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets \
      2>/dev/null); then
    keyring_pid=${reply##* }
    break
  fi
  sleep 0.1
done
if [[ -z "$keyring_pid" ]]; then
  echo "with_keyring.sh: gnome-keyring did not provide the Secret Service" >&2
  exit 1
fi

"$@"
