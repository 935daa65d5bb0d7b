#!/usr/bin/env bash
# Runs a command with a virtual display of its own and a private session bus, as the window
# tests need. The rendering switches suit a display without GPU; the sandbox switch is for
# containers running as root, where WebKit's bubblewrap sandbox cannot start.
#
#   tests/window/with_display.sh COMMAND [ARG...]
#
# The server picks a free display number itself and reports it once it accepts connections
# (-displayfd): probing lock files for a free number first, as `xvfb-run -a` does, races
# with other runs starting at the same moment, here or elsewhere on the machine. Only
# holders of this run's cookie may connect. The server is stopped and waited for however
# the run ends; the command's status is the run's.
set -euo pipefail
export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 NO_AT_BRIDGE=1 GTK_A11Y=none

if [ $# -eq 0 ]; then
  echo "usage: with_display.sh COMMAND [ARG...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-display-XXXXXX")
server="" command=""
finish() {
  local status=$?
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
  exit "$status"
}
trap finish EXIT
# A stop signal goes to the command's whole session: dbus-run-session, signalled alone,
# would leave its bus and the command running.
stop() {
  if [ -n "$command" ]; then
    kill -"$1" -- -"$command" 2>/dev/null || true
  else
    exit $((128 + $2))
  fi
}
trap 'stop TERM 15' TERM
trap 'stop INT 2' INT
trap 'stop HUP 1' HUP

# One MIT-MAGIC-COOKIE-1 entry for any address and display number: the number is not
# known until the server has started.
: >"$dir/auth"
echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $(mcookie)" |
  xauth -q -f "$dir/auth" nmerge -

# -noreset: a server that resets when its last client leaves refuses a client connecting
# meanwhile ("cannot open display"), as when a test polls the display with xprop while the
# app it started is connecting.
mkfifo "$dir/ready"
Xvfb -displayfd 3 -auth "$dir/auth" -nolisten tcp -noreset -screen 0 1920x1080x24 \
  3>"$dir/ready" </dev/null >"$dir/server.log" 2>&1 &
server=$!
number=""
read -r number <"$dir/ready" || true
if [ -z "$number" ]; then
  echo "with_display.sh: the virtual display did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
export DISPLAY=":$number" XAUTHORITY="$dir/auth"

# In a session of its own, so that stop() reaches all of it; standard input stays the
# command's.
setsid --wait dbus-run-session -- "$@" <&0 &
command=$!
# A trapped signal interrupts wait while the command still runs; once it has ended, wait
# gives its status (bash keeps it after reaping the process).
while kill -0 "$command" 2>/dev/null; do
  wait "$command" || true
done
status=0
wait "$command" || status=$?
exit "$status"
