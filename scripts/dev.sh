#!/usr/bin/env bash
# The page developer's loop: installs what is missing, builds the window in development
# mode (only what it needs), then starts the reference page's Vite dev server on
# http://localhost:3003 and the window against its /dashboard. Editing a file under page/
# reloads the page; in the window F5 or Ctrl+R reloads it, F12 opens the inspector. The
# window waits for the server whenever it is not there. Closing the window stops both.
#
#   bash scripts/dev.sh [FILE...]               # FILEs: media the app is opened with
#   bash scripts/dev.sh --own-server [FILE...]  # the window only, for a page served on 3003
#                                               # by something else (your own dev server)
set -euo pipefail
cd "$(dirname "$0")/.."

own_server=false
if [ "${1:-}" = --own-server ]; then
  own_server=true
  shift
fi

bash scripts/setup.sh --dev
cmake --preset dev >/dev/null
# The window and the page's generated types (the build stops while api/ is stale).
cmake --build --preset dev --target qv-studio page_api_check

server=""
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap stop_server EXIT

if ! $own_server; then
  if (exec 3<>/dev/tcp/localhost/3003) 2>/dev/null; then
    echo "dev.sh: port 3003 is already in use; stop what listens there, or pass --own-server" >&2
    echo "        to open the window against it" >&2
    exit 1
  fi
  (cd page && exec node_modules/.bin/vite --clearScreen false) &
  server=$!
fi

build/dev/bin/qv-studio "$@"
