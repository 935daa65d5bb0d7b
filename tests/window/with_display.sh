#!/usr/bin/env bash
# Runs a command with a virtual display and a private session bus, as the window tests
# need. The rendering switches suit a display without GPU; the sandbox switch is for
# containers running as root, where WebKit's bubblewrap sandbox cannot start.
set -euo pipefail
export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 NO_AT_BRIDGE=1 GTK_A11Y=none
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@"
