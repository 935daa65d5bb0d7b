#!/usr/bin/env python3
"""Helpers of scripts/bench_export.sh: the edits it renders, and its measuring.

  measure [--sample] [--] CMD...   run CMD and print what it took, on one line
  showcase SRC OUT_JSON OUT_MP4     the showcase edit, absolute source paths, output moved
  cuts SOURCE BED OUT_DIR           200 clips of 0.2 s: manifest and MLT XML
  fades SOURCES BED OUT_DIR N CLIP FADE
                                    N clips cross-faded into each other: manifest and MLT XML
  check MP4 DURATION FPS            frames decoded against round(DURATION x FPS), and where
                                    the audio and video streams end

Only the Python standard library is used, so that Debian's python3 is enough.
"""

import json
import math
import os
import subprocess
import sys
import threading
import time
from xml.sax.saxutils import quoteattr

PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
FFPROBE = os.environ.get("FFPROBE", "ffprobe")


# --- measuring ---------------------------------------------------------------------------

def children_of(pid):
    """The pids `pid` started that are alive, from every thread's children list: a process
    may start its children from any of its threads."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE_KB
    except (OSError, IndexError, ValueError):
        return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def tree_rss(root):
    """The resident size of `root` and of each of its descendants: [(pid, kB)]."""
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append((pid, rss_kb(pid)))
        todo.extend(children_of(pid))
    return found


def busy_seconds():
    """CPU time the whole machine has spent busy since boot, in seconds."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def measure(argv):
    sample = False
    while argv and argv[0].startswith("--"):
        flag = argv.pop(0)
        if flag == "--sample":
            sample = True
        elif flag == "--":
            break
        else:
            sys.exit(f"measure: unknown option {flag}")
    if not argv:
        sys.exit("measure: no command")

    busy_before = busy_seconds()
    start = time.monotonic()
    pid = os.posix_spawnp(argv[0], argv, os.environ)
    peak = {"kb": 0, "procs": 0, "samples": 0, "parts": []}
    done = threading.Event()

    def sampler():
        # Every 20 ms: walking the tree from the command's pid costs a few files per process
        # a sample, well under 1% of a core.
        while not done.is_set():
            tree = tree_rss(pid)
            kb = sum(k for _, k in tree)
            peak["samples"] += 1
            peak["procs"] = max(peak["procs"], len(tree))
            if kb > peak["kb"]:
                peak["kb"] = kb
                peak["parts"] = [(comm(p), k) for p, k in tree]
            done.wait(0.02)

    thread = threading.Thread(target=sampler, daemon=True) if sample else None
    if thread:
        thread.start()
    # wait4 gives the command's own usage plus that of every descendant it waited for.
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    busy = busy_seconds() - busy_before
    done.set()
    if thread:
        thread.join()
    code = os.waitstatus_to_exitcode(status)
    cpu = usage.ru_utime + usage.ru_stime
    # What the rest of the machine kept busy meanwhile, in cores: other people's builds
    # and renders on a shared machine show here.
    others = max(0.0, busy - cpu) / wall if wall > 0 else 0.0
    # At the summed peak: each process's name and resident MB, largest first.
    parts = sorted(peak["parts"], key=lambda p: -p[1])
    names = {}
    for name, kb in parts:
        names.setdefault(name, []).append(round(kb / 1024))
    shape = "+".join(f"{n}:{'/'.join(map(str, v))}" for n, v in names.items()) or "-"
    print(f"rc={code} wall={wall:.3f} user={usage.ru_utime:.3f} sys={usage.ru_stime:.3f} "
          f"maxrss_kb={usage.ru_maxrss} tree_peak_kb={peak['kb']} "
          f"tree_procs={peak['procs']} samples={peak['samples']} others={others:.2f} "
          f"peak_shape={shape}")
    return 0


# --- edits ---------------------------------------------------------------------------------

FPS = 30


def kbps(width, height, fps):
    # The export's own rate: pixels a second / 10000, at least 4000 kb/s.
    return max(4000, width * height * fps // 10000)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1)


def showcase(argv):
    src, out_json, out_mp4 = argv
    root = os.path.dirname(os.path.abspath(src))
    with open(src) as f:
        m = json.load(f)

    def absolute(path):
        # A manifest's relative paths are taken from its own folder, as qv export does.
        return path if os.path.isabs(path) else os.path.normpath(os.path.join(root, path))

    for key in ("video", "videoLayers", "audio"):
        for item in m.get(key, []):
            item["sourcePath"] = absolute(item["sourcePath"])
    m["output"]["path"] = out_mp4
    write_json(out_json, m)
    o = m["output"]
    print(f"{m['durationSec']} {o['fps']} {o['width']} {o['height']} "
          f"{kbps(o['width'], o['height'], o['fps'])}")
    return 0


def mlt_document(width, height, producers, video_entries, duration_frames, bed_id,
                 bed_gain, extra_tractors=""):
    """An MLT document: the video playlist over a music bed track whose sound is mixed in."""
    lines = [
        '<?xml version="1.0" encoding="utf-8"?>',
        '<mlt LC_NUMERIC="C">',
        f' <profile description="bench" width="{width}" height="{height}" progressive="1" '
        f'sample_aspect_num="1" sample_aspect_den="1" display_aspect_num="{width}" '
        f'display_aspect_den="{height}" frame_rate_num="{FPS}" frame_rate_den="1" '
        f'colorspace="709"/>',
    ]
    lines += producers
    lines.append(extra_tractors)
    lines.append(' <playlist id="video">')
    lines += video_entries
    lines.append(" </playlist>")
    lines.append(' <playlist id="music">')
    lines.append(f'  <entry producer="{bed_id}" in="0" out="{duration_frames - 1}">')
    lines.append(f'   <filter mlt_service="volume"><property name="gain">{bed_gain}</property>'
                 "</filter>")
    lines.append("  </entry>")
    lines.append(" </playlist>")
    lines.append(f' <tractor id="edit" in="0" out="{duration_frames - 1}">')
    lines.append("  <multitrack>")
    lines.append('   <track producer="video" hide="audio"/>')
    lines.append('   <track producer="music" hide="video"/>')
    lines.append("  </multitrack>")
    lines.append('  <transition mlt_service="mix" a_track="0" b_track="1" always_active="1" '
                 'sum="1"/>')
    lines.append(" </tractor>")
    lines.append("</mlt>")
    return "\n".join(lines) + "\n"


def producer(pid, path, frames=None):
    length = f' out="{frames - 1}"' if frames else ""
    return (f' <producer id="{pid}" in="0"{length}>'
            f'<property name="resource">{quoteattr(path)[1:-1]}</property>'
            '<property name="mlt_service">avformat</property></producer>')


def cuts(argv):
    """200 clips of 0.2 s with fractional in-points from one source, over a music bed."""
    source, bed, out_dir = argv
    clips, clip_sec, width, height = 200, 0.2, 1920, 1080
    duration = round(clips * clip_sec, 3)
    video, entries = [], []
    for i in range(clips):
        src_in = round(math.fmod(0.37 * i, 55), 3)
        video.append({"sourcePath": source, "srcInSec": src_in, "durSec": clip_sec,
                      "atSec": round(clip_sec * i, 3)})
        # MLT cuts in whole frames: the in-point is rounded to the frame the cut starts on.
        first = round(src_in * FPS)
        entries.append(f'  <entry producer="source" in="{first}" '
                       f'out="{first + round(clip_sec * FPS) - 1}"/>')
    out_mp4 = os.path.join(out_dir, "cuts.mp4")
    write_json(os.path.join(out_dir, "cuts.json"), {
        "version": 1,
        "output": {"path": out_mp4, "width": width, "height": height, "fps": FPS},
        "durationSec": duration, "video": video,
        "audio": [{"sourcePath": bed, "srcInSec": 0, "durSec": duration, "atSec": 0,
                   "gain": 0.8}],
    })
    frames = round(duration * FPS)
    with open(os.path.join(out_dir, "cuts.mlt"), "w") as f:
        f.write(mlt_document(width, height, [producer("source", source), producer("bed", bed)],
                             entries, frames, "bed", 0.8))
    print(f"{duration} {FPS} {width} {height} {kbps(width, height, FPS)}")
    return 0


def fades(argv):
    """N clips, each cross-faded into the next, cut round-robin from the sources."""
    sources, bed, out_dir, n, clip_sec, fade_sec = argv
    sources = sources.split(",")
    n, clip_sec, fade_sec = int(n), float(clip_sec), float(fade_sec)
    width, height = 1920, 1080
    # MLT places and cuts whole frames: lengths that are not would make the two edits differ.
    for name, sec in (("clip", clip_sec), ("fade", fade_sec)):
        if abs(sec * FPS - round(sec * FPS)) > 1e-6:
            sys.exit(f"fades: the {name} length {sec} s is not a whole number of frames")
    step = clip_sec - fade_sec
    duration = round(n * clip_sec - (n - 1) * fade_sec, 3)
    video = []
    ins = []
    for i in range(n):
        src_in = round(math.fmod(0.37 * i, 5.0), 3)  # sources are 8 s; clips stay inside
        ins.append(round(src_in * FPS))
        clip = {"sourcePath": sources[i % len(sources)], "srcInSec": src_in,
                "durSec": clip_sec, "atSec": round(step * i, 3)}
        if i + 1 < n:
            clip["xfadeToNext"] = {"type": "fade", "durationSec": fade_sec}
        video.append(clip)
    out_mp4 = os.path.join(out_dir, "fades.mp4")
    write_json(os.path.join(out_dir, "fades.json"), {
        "version": 1,
        "output": {"path": out_mp4, "width": width, "height": height, "fps": FPS},
        "durationSec": duration, "video": video,
        "audio": [{"sourcePath": bed, "srcInSec": 0, "durSec": duration, "atSec": 0,
                   "gain": 0.8}],
    })

    # MLT: each join is a small two-track tractor that dissolves the end of one clip into
    # the start of the next (luma with no wipe file is a dissolve; mix cross-fades the
    # sound), between the clips' remaining middles.
    clip_f, fade_f = round(clip_sec * FPS), round(fade_sec * FPS)
    producers = [producer(f"s{k}", s) for k, s in enumerate(sources)] + [producer("bed", bed)]
    joins, entries = [], []
    for i in range(n):
        pid = f"s{i % len(sources)}"
        first, last = ins[i], ins[i] + clip_f - 1
        body_first = first + (fade_f if i > 0 else 0)
        body_last = last - (fade_f if i + 1 < n else 0)
        if body_last >= body_first:
            entries.append(f'  <entry producer="{pid}" in="{body_first}" out="{body_last}"/>')
        if i + 1 < n:
            npid = f"s{(i + 1) % len(sources)}"
            nfirst = ins[i + 1]
            joins.append(
                f' <tractor id="join{i}" in="0" out="{fade_f - 1}">\n'
                f'  <track producer="{pid}" in="{last - fade_f + 1}" out="{last}"/>\n'
                f'  <track producer="{npid}" in="{nfirst}" out="{nfirst + fade_f - 1}"/>\n'
                f'  <transition mlt_service="luma" a_track="0" b_track="1" in="0" '
                f'out="{fade_f - 1}"/>\n'
                f'  <transition mlt_service="mix" a_track="0" b_track="1" in="0" '
                f'out="{fade_f - 1}"/>\n'
                f' </tractor>')
            entries.append(f'  <entry producer="join{i}" in="0" out="{fade_f - 1}"/>')
    frames = round(duration * FPS)
    with open(os.path.join(out_dir, "fades.mlt"), "w") as f:
        f.write(mlt_document(width, height, producers, entries, frames, "bed", 0.8,
                             "\n".join(joins)))
    print(f"{duration} {FPS} {width} {height} {kbps(width, height, FPS)}")
    return 0


# --- checking an output --------------------------------------------------------------------

def probe(args):
    run = subprocess.run([FFPROBE, "-v", "error", *args], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(run.stderr.strip() or "ffprobe failed")
    return run.stdout


def stream_end(path, selector):
    """Where a stream's last packet ends (pts + duration), in seconds; None without one."""
    text = probe(["-select_streams", selector, "-show_entries", "packet=pts_time,duration_time",
                  "-of", "csv=p=0", path])
    end = None
    for line in text.split():
        parts = line.split(",")
        try:
            pts = float(parts[0])
            dur = float(parts[1]) if len(parts) > 1 and parts[1] not in ("", "N/A") else 0.0
        except ValueError:
            continue
        end = pts + dur if end is None else max(end, pts + dur)
    return end


def check(argv):
    path, duration, fps = argv[0], float(argv[1]), float(argv[2])
    asked = round(duration * fps)
    try:
        frames = int(probe(["-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", path]).strip())
        v_end = stream_end(path, "v:0")
        a_end = stream_end(path, "a:0")
    except (RuntimeError, ValueError) as e:
        print(f"frames=? asked={asked} verdict=unreadable ({e})")
        return 0
    half = 0.5 / fps
    if a_end is None:
        ends = "no-audio"
        gap = float("nan")
    else:
        gap = a_end - v_end
        ends = "ok" if abs(gap) <= half else "apart"
    print(f"frames={frames} asked={asked} frames_ok={'yes' if frames == asked else 'no'} "
          f"video_end={v_end:.4f} audio_end={'-' if a_end is None else f'{a_end:.4f}'} "
          f"gap_ms={gap * 1000:.1f} ends={ends}")
    return 0


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    verb, argv = sys.argv[1], sys.argv[2:]
    verbs = {"measure": measure, "showcase": showcase, "cuts": cuts, "fades": fades,
             "check": check}
    if verb not in verbs:
        print(__doc__, file=sys.stderr)
        return 2
    return verbs[verb](argv)


if __name__ == "__main__":
    sys.exit(main())
