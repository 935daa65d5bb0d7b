#!/usr/bin/env bash
# Sets up the machine, builds, and runs a short session through the command line: it saves a
# project document and a library entry and reads them back, as the page would.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

qv=build/default/bin/qv
run() {
  echo "\$ qv $*"
  "$qv" "$@"
}
run call project_save '{"json":"{\"name\":\"Showcase\",\"clips\":[{\"src\":\"intro.mp4\",\"durSec\":4.5}]}"}'
run call project_load
run call library_write '{"key":"My Project #1","json":"{\"name\":\"My Project #1\"}"}'
run call library_read '{"key":"myproject1"}'
run call paths_exist '{"paths":["/etc/hostname","/nope","/tmp"]}'
echo "documents are in ${XDG_DATA_HOME:-$HOME/.local/share}/com.quorvane.studio"
