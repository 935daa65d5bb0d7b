#!/usr/bin/env bash
# Whole exports through the `qv export` command line, each figure printed beside the
# reference it is measured against, in one run:
#
#   scripts/bench_export.sh [QV]        (QV: the qv binary; default build/default/bin/qv)
#
#  1. The showcase (12 s, 720p): wall time and CPU seconds (the children's rusage) against
#     "the floor": decoding the export's own MP4 and encoding it again with the export's
#     encoder settings, the audio stream copied. Median of three rounds, interleaved.
#  2. The same pinned to one core (taskset -c 0): one-core time / two-core time, for the
#     export and for the floor.
#  3. 200 clips of 0.2 s at 1080p cut with fractional in-points from one 60 s source over a
#     music bed: time and peak memory against melt rendering the same cuts.
#  4. 64 clips of 1.2 s at 1080p, every join a 0.5 s cross-fade: peak memory of the
#     export's whole process tree (qv and every ffmpeg it runs at once), and wall time,
#     against melt.
#  5. Every output: frames decoded against round(durationSec x fps), and whether the audio
#     and video streams end within half a frame of each other.
#
# Only the command line is driven, so the same script measures any build of it. Memory:
# "largest process" is the peak resident size of the biggest single process (wait4's
# rusage); "whole tree" is the summed resident size of the command and all its live
# descendants, sampled every 20 ms from /proc (shared library pages count once per process).
# Environment: BENCH_FADE_CLIPS, BENCH_FADE_CLIP_SEC, BENCH_FADE_SEC change edit 4 (lengths
# in whole frames at 30 fps, as melt cuts);
# BENCH_ROUNDS the rounds of 1 and 2; BENCH_KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

qv=$(realpath -m "${1:-build/default/bin/qv}")
rounds=${BENCH_ROUNDS:-3}
fade_clips=${BENCH_FADE_CLIPS:-64}
fade_clip_sec=${BENCH_FADE_CLIP_SEC:-1.2}
fade_sec=${BENCH_FADE_SEC:-0.5}

# --- setup: only what is missing is installed ---------------------------------------------
need=()
command -v melt >/dev/null 2>&1 || need+=(melt)
command -v taskset >/dev/null 2>&1 || need+=(util-linux)
[ -x /usr/bin/python3 ] || need+=(python3)
command -v ffprobe >/dev/null 2>&1 || need+=(ffmpeg)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "bench_export: installing ${need[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${need[@]}" >/dev/null
fi

[ -x "$qv" ] || { echo "bench_export: no qv binary at $qv (build it first)" >&2; exit 1; }
ffmpeg="$(dirname "$qv")/ffmpeg"
[ -x "$ffmpeg" ] || ffmpeg="$repo/build/default/bin/ffmpeg"
[ -x "$ffmpeg" ] || ffmpeg=$(command -v ffmpeg)
ffprobe=/usr/bin/ffprobe
[ -x "$ffprobe" ] || ffprobe=$(command -v ffprobe)
export FFPROBE=$ffprobe
py=/usr/bin/python3
tools="$repo/scripts/bench_export_tools.py"
if [ ! -s showcase/media/intro.mp4 ]; then
  echo "bench_export: no showcase media (run scripts/setup.sh)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-export-bench.XXXXXX")
[ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
# The exports' own data folder, so that the bench leaves nothing in the user's.
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME" "$work/out"

log() { echo "bench_export: $*" >&2; }
started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- measuring -----------------------------------------------------------------------------
# measure NAME [--sample] CMD...: runs CMD, keeps its figures in $work/runs/NAME.N and its
# standard error in $work/logs.
mkdir -p "$work/runs" "$work/logs"
measure() {
  local name=$1; shift
  local n=1
  while [ -e "$work/runs/$name.$n" ]; do n=$((n + 1)); done
  "$py" "$tools" measure "$@" >"$work/runs/$name.$n" 2>"$work/logs/$name.$n" \
    </dev/null || true
  # The command's own standard output went to the same file before the figures line.
  local line
  line=$(grep '^rc=' "$work/runs/$name.$n" | tail -n 1)
  echo "$line" >"$work/runs/$name.$n"
  log "$name #$n: $line"
  local rc
  rc=$(field rc "$line")
  if [ "$rc" != 0 ]; then
    log "$name #$n failed; its last lines:"
    tail -n 5 "$work/logs/$name.$n" >&2
  fi
}
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# median NAME FIELD: the median over NAME's runs of FIELD (cpu = user + sys), "-" if any failed.
median() {
  local name=$1 key=$2 f values=()
  for f in "$work/runs/$name".*; do
    local line rc
    line=$(cat "$f")
    rc=$(field rc "$line")
    [ "$rc" = 0 ] || { echo "-"; return; }
    if [ "$key" = cpu ]; then
      values+=("$(awk -v u="$(field user "$line")" -v s="$(field sys "$line")" 'BEGIN{print u+s}')")
    else
      values+=("$(field "$key" "$line")")
    fi
  done
  printf '%s\n' "${values[@]}" | sort -g | awk '{v[NR]=$1} END{
    if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2 }'
}

# --- the table -----------------------------------------------------------------------------
table="$work/table"
: >"$table"
row() {  # row MEASURE VALUE REFERENCE RATIO
  printf '%-58s %14s %24s %9s\n' "$1" "$2" "$3" "$4" >>"$table"
}
heading() { printf '%s\n' "-- $1" >>"$table"; }
secs() { [ "$1" = - ] && echo "failed" || printf '%.2f s' "$1"; }
mb() { [ "$1" = - ] && echo "failed" || printf '%.0f MB' "$(awk -v k="$1" 'BEGIN{print k/1024}')"; }
# versus MEASURE FIELD FORMAT OURS THEIRS NAME: a row of OURS's median FIELD beside THEIRS's,
# both printed with FORMAT (secs or mb), THEIRS named NAME.
versus() {
  local ours theirs
  ours=$(median "$4" "$2"); theirs=$(median "$5" "$2")
  row "$1" "$("$3" "$ours")" "$6 $("$3" "$theirs")" "$(ratio "$ours" "$theirs")"
}
ratio() {
  if [ "$1" = - ] || [ "$2" = - ]; then echo "-"; else
    awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a/b; else print "-" }'
  fi
}
# busy_row NAME REFERENCE-NAME REFERENCE-LABEL [PREFIX]: how many cores other processes kept
# busy during the runs; on a shared machine the times above move with it.
busy_row() {
  row "${4:-}other processes' CPU meanwhile (cores)" "$(median "$1" others)" \
    "$3 $(median "$2" others)" ""
}
# check_row LABEL MP4 DURATION FPS: frames and stream ends of one output.
check_row() {
  local label=$1 mp4=$2 duration=$3 fps=$4 line
  if [ ! -s "$mp4" ]; then
    row "frames: $label" "no output" "" ""
    return
  fi
  line=$("$py" "$tools" check "$mp4" "$duration" "$fps")
  log "check $label: $line"
  local frames asked gap ends half
  frames=$(field frames "$line"); asked=$(field asked "$line")
  gap=$(field gap_ms "$line"); ends=$(field ends "$line")
  half=$(awk -v f="$fps" 'BEGIN{printf "%.1f", 500/f}')
  row "frames: $label" "$frames" "round(dur x fps) $asked" \
    "$([ "$frames" = "$asked" ] && echo ok || echo DIFFERS)"
  row "audio end - video end: $label" "${gap} ms" "|gap| <= $half ms" \
    "$([ "$ends" = ok ] && echo ok || echo "${ends:-?}")"
}

# --- 1 and 2: the showcase against the floor, on two cores and on one -----------------------
read -r sc_dur sc_fps sc_w sc_h sc_kbps < <("$py" "$tools" showcase showcase/showcase.json \
  "$work/showcase.json" "$work/out/showcase.mp4")
"$py" "$tools" showcase showcase/showcase.json "$work/showcase-1core.json" \
  "$work/out/showcase-1core.mp4" >/dev/null
floor_args=(-y -hide_banner -loglevel error -i "$work/out/showcase.mp4" -map 0:v:0 -map '0:a?'
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v "${sc_kbps}k" -c:a copy
  -movflags +faststart)
for round in $(seq 1 "$rounds"); do
  log "showcase round $round of $rounds"
  measure showcase_export "$qv" export "$work/showcase.json"
  measure showcase_floor "$ffmpeg" "${floor_args[@]}" "$work/out/floor.mp4"
  measure showcase_export_1core taskset -c 0 "$qv" export "$work/showcase-1core.json"
  measure showcase_floor_1core taskset -c 0 "$ffmpeg" "${floor_args[@]}" "$work/out/floor-1core.mp4"
done

e_wall=$(median showcase_export wall); f_wall=$(median showcase_floor wall)
e_cpu=$(median showcase_export cpu); f_cpu=$(median showcase_floor cpu)
e1_wall=$(median showcase_export_1core wall); f1_wall=$(median showcase_floor_1core wall)
e_1to2=$(ratio "$e1_wall" "$e_wall"); f_1to2=$(ratio "$f1_wall" "$f_wall")
heading "showcase: ${sc_dur} s at ${sc_w}x${sc_h} ${sc_fps} fps, median of $rounds;"\
" reference: the floor (decode the export's MP4, encode again: libx264 veryfast"\
" yuv420p ${sc_kbps}k, audio copied)"
row "export wall time" "$(secs "$e_wall")" "floor $(secs "$f_wall")" "$(ratio "$e_wall" "$f_wall")"
row "export CPU time (user+sys, children's rusage)" "$(secs "$e_cpu")" "floor $(secs "$f_cpu")" \
  "$(ratio "$e_cpu" "$f_cpu")"
row "export wall time pinned to one core (taskset -c 0)" "$(secs "$e1_wall")" \
  "floor $(secs "$f1_wall")" "$(ratio "$e1_wall" "$f1_wall")"
row "one core / two cores, wall (export vs floor)" "$e_1to2" "floor $f_1to2" \
  "$(ratio "$e_1to2" "$f_1to2")"
row "export CPU time pinned to one core" "$(secs "$(median showcase_export_1core cpu)")" \
  "floor $(secs "$(median showcase_floor_1core cpu)")" \
  "$(ratio "$(median showcase_export_1core cpu)" "$(median showcase_floor_1core cpu)")"
row "export peak memory, largest process" "$(mb "$(median showcase_export maxrss_kb)")" \
  "floor $(mb "$(median showcase_floor maxrss_kb)")" \
  "$(ratio "$(median showcase_export maxrss_kb)" "$(median showcase_floor maxrss_kb)")"
busy_row showcase_export showcase_floor floor
busy_row showcase_export_1core showcase_floor_1core floor "  one core: "
check_row "showcase export" "$work/out/showcase.mp4" "$sc_dur" "$sc_fps"
check_row "showcase export, one core" "$work/out/showcase-1core.mp4" "$sc_dur" "$sc_fps"

# --- media for 3 and 4 ----------------------------------------------------------------------
gen() {  # gen FILE FFMPEG-ARGS...: generated media, with ffmpeg's own test sources
  local file=$1; shift
  "$ffmpeg" -y -hide_banner -loglevel error "$@" "$file"
}
log "making a 60 s 1080p source, three 8 s 1080p sources and a music bed"
gen "$work/source-1080p.mp4" -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=60" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p
gen "$work/fade-a.mp4" -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=8" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p
gen "$work/fade-b.mp4" -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=8,hue=h=120,vflip" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p
gen "$work/fade-c.mp4" -f lavfi -i "testsrc=size=1920x1080:rate=30:duration=8" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p
gen "$work/bed.wav" -f lavfi \
  -i "aevalsrc=0.25*sin(2*PI*(220+20*sin(2*PI*0.5*t))*t):s=48000:c=stereo:d=120"

# melt as a renderer of the same edit: libx264 veryfast at the export's rate, AAC 192k like
# the export, two render threads without dropping frames (the machine has two cores).
melt_render() {  # melt_render NAME MLT MP4 KBPS
  measure "$1" --sample melt -quiet "$2" -consumer "avformat:$3" vcodec=libx264 preset=veryfast \
    "vb=${4}k" pix_fmt=yuv420p acodec=aac ab=192k ar=48000 channels=2 real_time=-2 \
    movflags=+faststart
}
melt_version=$(melt -version 2>/dev/null | head -n 1 || echo "melt ?")

# --- 3: 200 cuts against melt ---------------------------------------------------------------
mkdir -p "$work/cuts"
read -r cu_dur cu_fps cu_w cu_h cu_kbps < <("$py" "$tools" cuts "$work/source-1080p.mp4" \
  "$work/bed.wav" "$work/cuts")
log "200 cuts: qv export"
measure cuts_qv --sample "$qv" export "$work/cuts/cuts.json"
log "200 cuts: melt"
melt_render cuts_melt "$work/cuts/cuts.mlt" "$work/cuts/melt.mp4" "$cu_kbps"
heading "200 clips of 0.2 s, ${cu_w}x${cu_h} ${cu_fps} fps, fractional in-points from one"\
" 60 s source, music bed; one run each; reference: $melt_version (MLT XML, the same"\
" cuts rounded to frames, avformat libx264 veryfast ${cu_kbps}k, AAC 192k)"
versus "wall time" wall secs cuts_qv cuts_melt melt
versus "CPU time (user+sys)" cpu secs cuts_qv cuts_melt melt
versus "peak memory, largest process" maxrss_kb mb cuts_qv cuts_melt melt
versus "peak memory, whole tree summed (sampled 20 ms)" tree_peak_kb mb cuts_qv cuts_melt melt
busy_row cuts_qv cuts_melt melt
check_row "200 cuts, qv" "$work/cuts/cuts.mp4" "$cu_dur" "$cu_fps"
check_row "200 cuts, melt" "$work/cuts/melt.mp4" "$cu_dur" "$cu_fps"

# --- 4: cross-fades, the whole tree's memory ------------------------------------------------
mkdir -p "$work/fades"
read -r fa_dur fa_fps fa_w fa_h fa_kbps < <("$py" "$tools" fades \
  "$work/fade-a.mp4,$work/fade-b.mp4,$work/fade-c.mp4" "$work/bed.wav" "$work/fades" \
  "$fade_clips" "$fade_clip_sec" "$fade_sec")
log "$fade_clips cross-faded clips: qv export"
measure fades_qv --sample "$qv" export "$work/fades/fades.json"
log "$fade_clips cross-faded clips: melt"
melt_render fades_melt "$work/fades/fades.mlt" "$work/fades/melt.mp4" "$fa_kbps"
heading "$fade_clips clips of $fade_clip_sec s at ${fa_w}x${fa_h} ${fa_fps} fps, every join"\
" a $fade_sec s cross-fade (${fa_dur} s), music bed; one run each; reference: melt"\
" (a luma dissolve and a mix at each join)"
versus "peak memory, whole tree summed (sampled 20 ms)" tree_peak_kb mb fades_qv fades_melt melt
row "  processes alive at once, most" "$(median fades_qv tree_procs)" \
  "melt $(median fades_melt tree_procs)" ""
versus "peak memory, largest process" maxrss_kb mb fades_qv fades_melt melt
versus "wall time" wall secs fades_qv fades_melt melt
versus "CPU time (user+sys)" cpu secs fades_qv fades_melt melt
busy_row fades_qv fades_melt melt
check_row "$fade_clips fades, qv" "$work/fades/fades.mp4" "$fa_dur" "$fa_fps"
check_row "$fade_clips fades, melt" "$work/fades/melt.mp4" "$fa_dur" "$fa_fps"

# --- print ----------------------------------------------------------------------------------
others=$(cat "$work/runs/"* | sed -n 's/.*others=\([^ ]*\).*/\1/p' |
  awk '{s+=$1; if ($1>m) m=$1}
       END{ if (NR) printf "%.2f mean, %.2f max", s/NR, m; else print "?" }')
echo "qv: $qv"
echo "ffmpeg: $ffmpeg ($("$ffmpeg" -hide_banner -version | head -n 1 | cut -d' ' -f1-3))"
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $(nproc) cores; load average $load_start at the start, $load_end at the end"
echo "other processes' CPU during the measured runs, in cores: $others"
printf '%-58s %14s %24s %9s\n' "measure" "value" "reference" "ratio"
cat "$table"
shape() { field peak_shape "$(cat "$work/runs/$1.1")"; }
echo "processes at the whole-tree peak (name:MB): 200 cuts qv $(shape cuts_qv);" \
  "$fade_clips fades qv $(shape fades_qv)"
echo "run took $(( $(date +%s) - started )) s"
