#!/usr/bin/env bash
# with_display.sh: runs started at the same moment each get a display of their own, a real
# client works on it, its server outlasts its clients, and it ends with the run, however
# the run ends.
set -euo pipefail
with_display=$(dirname "$(realpath "$0")")/with_display.sh

work=$(mktemp -d /tmp/qv-with-display-test-XXXXXX)
runs=()
cleanup() {
  for run in "${runs[@]}"; do kill "$run" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# check running|reaped WHAT PID: the process is running, or is gone without a trace (the
# run waited for it).
check() {
  [[ "$3" =~ ^[0-9]+$ ]] || fail "no process id for $2: \"$3\""
  local state
  state=$(ps -o stat= -p "$3" || true)
  case "$1:$state" in
    running:[!Z]* | reaped:) ;;
    running:*) fail "$2 $3 is not running" ;;
    *) fail "$2 $3 outlived its run (state \"$state\")" ;;
  esac
}

# Prints the display and its server's process id: the one started with this run's cookie.
# shellcheck disable=SC2016
report='echo "$DISPLAY $(pgrep -f -- "^Xvfb .*-auth $XAUTHORITY( |\$)")"'

# Each run reports on its standard output, then holds its display until its standard input
# closes: both runs of a round are on their displays at once, and a run that fails early
# closes its output instead of leaving the read waiting. Both start before the test opens
# any pipe, so that neither inherits the other's.
declare -A input output pid
for round in $(seq 10); do
  for side in a b; do
    mkfifo "$work/$side.in" "$work/$side.out"
    "$with_display" sh -c "xprop -root >/dev/null && $report && cat >/dev/null" \
      <"$work/$side.in" >"$work/$side.out" 2>"$work/$side.err" &
    pid[$side]=$!
    runs+=("${pid[$side]}")
  done
  for side in a b; do
    exec {in}>"$work/$side.in" {out}<"$work/$side.out"
    input[$side]=$in output[$side]=$out
  done
  read -r display_a server_a <&"${output[a]}" || true
  read -r display_b server_b <&"${output[b]}" || true
  if [ -z "$display_a" ] || [ -z "$display_b" ]; then
    fail "round $round: a run failed: $(cat "$work/a.err" "$work/b.err")"
  fi
  [ "$display_a" != "$display_b" ] || fail "round $round: both runs were on $display_a"
  check running "round $round: the server" "$server_a"
  check running "round $round: the server" "$server_b"
  for side in a b; do
    in=${input[$side]} out=${output[$side]}
    exec {in}>&- {out}<&-
    wait "${pid[$side]}" || fail "round $round: a run failed: $(cat "$work/$side.err")"
    rm "$work/$side.in" "$work/$side.out"
  done
  check reaped "round $round: the server" "$server_a"
  check reaped "round $round: the server" "$server_b"
  runs=()
done

# The server outlasts its clients: one that resets when its last client leaves refuses a
# client connecting meanwhile. A reset clears the root window's properties, which shows it
# every time.
kept=$("$with_display" sh -c 'xprop -root -f QV_KEPT 8s -set QV_KEPT yes && xprop -root QV_KEPT')
[ "$kept" = 'QV_KEPT(STRING) = "yes"' ] || fail "the server reset when its last client left: $kept"

status=0
"$with_display" sh -c 'exit 3' || status=$?
[ "$status" = 3 ] || fail "a command that exits with 3 gave the run status $status"

# Stopped by a signal: the run ends with the signal's status, its server is gone, and so is
# every process of the command, whose ends close their output.
mkfifo "$work/stopped.out"
"$with_display" sh -c "$report; sleep 300; echo the command was not stopped" \
  >"$work/stopped.out" &
run=$!
runs=("$run")
exec {out}<"$work/stopped.out"
read -r _ server <&"$out"
kill -TERM "$run"
status=0
wait "$run" || status=$?
[ "$status" = 143 ] || fail "a run stopped by SIGTERM gave status $status"
check reaped "the server" "$server"
rest=$(cat <&"$out")
[ -z "$rest" ] || fail "$rest"
echo "every run had a display of its own"
