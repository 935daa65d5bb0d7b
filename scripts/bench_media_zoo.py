#!/usr/bin/env python3
"""How well an export keeps picture and sound together on the files users bring.

Makes a small zoo of sources in the shapes users' cameras, phones and downloads give
(anamorphic PAL, a stream that starts late, VP9 in WebM, variable frame rate, interlaced
1080i, an MPEG-TS with a far-apart key frame, an MP3 with cover art), each carrying one
marker: a white flash frame and a 1 kHz beep at the same source time. Each form is
exported twice by `qv export` on a 1280x720 30 fps timeline, first and second beside a
plain reference clip, and the script prints where the flash and the beep land against
where they should, and the sound-minus-picture offset. It prints figures; it asserts
nothing.

  python3 scripts/bench_media_zoo.py [QV]     QV defaults to build/default/bin/qv

Only the Python standard library is used, with Debian's ffmpeg and ffprobe on PATH.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FPS = 30
WIDTH, HEIGHT = 1280, 720
CLIP_IN_BEFORE_MARKER = 1.3  # the form's clip starts this long before its marker
CLIP_SEC = 3.0
REF_SEC = 2.0
DURATION = CLIP_SEC + REF_SEC
RATE = 48000
HALF_FRAME_MS = 1000.0 / FPS / 2
BEEP_LEVEL = 0.5
BEEP_THRESHOLD = int(32767 * BEEP_LEVEL * 0.4)
FLASH_JUMP = 60.0  # luma above the clip's median that counts as the flash


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def ffmpeg(*args):
    run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args])


# --- the zoo -------------------------------------------------------------------------------

def picture(size, rate, secs, marker, flash_secs=None):
    """Dark moving content with one white frame from `marker` on."""
    flash = flash_secs if flash_secs else 1.0 / rate
    return (f"testsrc2=s={size}:r={rate}:d={secs},lutyuv=y=val/5,"
            f"drawbox=x=0:y=0:w=iw:h=ih:c=white:t=fill:"
            f"enable='between(t,{marker - 0.001},{marker + flash - 0.001})'")


def sound(secs, marker, rate=RATE):
    """Low noise with a 0.1 s 1 kHz beep from `marker` on."""
    return (f"aevalsrc='0.003*(2*random(0)-1)+{BEEP_LEVEL}*sin(2*PI*1000*t)"
            f"*between(t,{marker},{marker + 0.1})':s={rate}:d={secs}")


X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-sc_threshold", "0"]
AAC = ["-c:a", "aac", "-b:a", "128k"]


def make_plain(d, name):
    out = os.path.join(d, name + ".mp4")
    ffmpeg("-f", "lavfi", "-i", picture("320x240", 30, 4, 2.0), "-f", "lavfi", "-i",
           sound(4, 2.0), *X264, *AAC, "-shortest", out)
    return out, 2.0


def make_anamorphic(d):
    out = os.path.join(d, "pal_anamorphic.mp4")
    ffmpeg("-f", "lavfi", "-i", picture("720x576", 25, 4, 2.0), "-f", "lavfi", "-i",
           sound(4, 2.0), "-vf", "setsar=64/45", *X264, *AAC, out)
    return out, 2.0


def make_late(d, late):
    """Video and audio encoded apart and muxed with `late` starting 0.5 s after the other;
    the marker is placed so that both halves carry it at 2.0 s of the file."""
    v = os.path.join(d, f"{late}_part.mp4")
    a = os.path.join(d, f"{late}_part.m4a")
    vm = 1.5 if late == "video" else 2.0
    am = 1.5 if late == "audio" else 2.0
    ffmpeg("-f", "lavfi", "-i", picture("320x240", 30, 4, vm), *X264, v)
    ffmpeg("-f", "lavfi", "-i", sound(4, am), *AAC, a)
    out = os.path.join(d, f"{late}_late.mp4")
    if late == "video":
        inputs = ["-itsoffset", "0.5", "-i", v, "-i", a]
    else:
        inputs = ["-i", v, "-itsoffset", "0.5", "-i", a]
    ffmpeg(*inputs, "-map", "0:v", "-map", "1:a", "-c", "copy", out)
    return out, 2.0


def make_webm(d):
    out = os.path.join(d, "vp9_opus.webm")
    ffmpeg("-f", "lavfi", "-i", picture("320x240", 30, 4, 2.0), "-f", "lavfi", "-i",
           sound(4, 2.0), "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
           "-b:v", "500k", "-c:a", "libopus", out)
    return out, 2.0


def make_vfr(d):
    # Six frames of every ten kept: gaps of 1/30 s and 5/30 s; the flash frame is kept.
    out = os.path.join(d, "vfr.mkv")
    ffmpeg("-f", "lavfi", "-i", picture("320x240", 30, 4, 2.0) + ",select='lt(mod(n,10),6)'",
           "-f", "lavfi", "-i", sound(4, 2.0), "-fps_mode", "vfr", *X264, *AAC, out)
    return out, 2.0


def make_interlaced(d):
    # 50 fields a second, the flash covering both fields of one frame.
    out = os.path.join(d, "interlaced_1080i25.mp4")
    ffmpeg("-f", "lavfi", "-i", picture("1920x1080", 50, 4, 2.0, flash_secs=0.04), "-f",
           "lavfi", "-i", sound(4, 2.0), "-vf", "tinterlace=interleave_top,fieldorder=tff",
           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-flags",
           "+ildct+ilme", "-x264opts", "tff=1", "-r", "25", *AAC, out)
    return out, 2.0


def make_ts(d):
    out = os.path.join(d, "far_keyframes.ts")
    ffmpeg("-f", "lavfi", "-i", picture("320x240", 30, 12, 5.0), "-f", "lavfi", "-i",
           sound(12, 5.0), *X264, "-g", "300", *AAC, "-f", "mpegts", out)
    return out, 5.0


def make_mp3(d):
    cover = os.path.join(d, "cover.jpg")
    ffmpeg("-f", "lavfi", "-i", "testsrc=s=300x300:d=1", "-frames:v", "1", cover)
    out = os.path.join(d, "cover_art.mp3")
    ffmpeg("-f", "lavfi", "-i", sound(4, 2.0, 44100), "-i", cover, "-map", "0:a", "-map",
           "1:v", "-c:a", "libmp3lame", "-b:a", "128k", "-c:v", "copy", "-disposition:v",
           "attached_pic", "-id3v2_version", "3", out)
    return out, 2.0


FORMS = [
    ("plain mp4", lambda d: make_plain(d, "plain"), False),
    ("anamorphic PAL 64:45", make_anamorphic, False),
    ("video 0.5 s late", lambda d: make_late(d, "video"), False),
    ("audio 0.5 s late", lambda d: make_late(d, "audio"), False),
    ("webm vp9+opus", make_webm, False),
    ("vfr mkv", make_vfr, False),
    ("interlaced 1080i25 tff", make_interlaced, False),
    ("mpeg-ts g300", make_ts, False),
    ("mp3 with cover art", make_mp3, True),
]


# --- the edits ----------------------------------------------------------------------------

def manifest(out, form, marker, ref, audio_only, first):
    """The form's clip and the reference clip, each with its own sound. An audio-only form
    is a sound under the reference's picture cut at the same source times, so that its
    beep has a flash to be measured against."""
    form_at, ref_at = (0.0, CLIP_SEC) if first else (REF_SEC, 0.0)
    src_in = marker - CLIP_IN_BEFORE_MARKER
    cut = {"srcInSec": src_in, "durSec": CLIP_SEC, "atSec": form_at}
    ref_cut = {"sourcePath": ref, "srcInSec": 0.0, "durSec": REF_SEC, "atSec": ref_at}
    video = [dict(ref_cut, label="reference")]
    audio = [dict(ref_cut, gain=1)]
    if audio_only:
        # The reference's flash is at 2.0 s like the MP3's beep.
        video.append(dict(cut, sourcePath=ref, srcInSec=2.0 - CLIP_IN_BEFORE_MARKER,
                          label="picture"))
    else:
        video.append(dict(cut, sourcePath=form, label="form"))
    audio.append(dict(cut, sourcePath=form, gain=1))
    video.sort(key=lambda c: c["atSec"])
    audio.sort(key=lambda c: c["atSec"])
    return {"version": 1,
            "output": {"path": out, "width": WIDTH, "height": HEIGHT, "fps": FPS},
            "durationSec": DURATION, "video": video, "audio": audio}, form_at


# --- measuring ----------------------------------------------------------------------------

def frame_count(mp4):
    r = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", mp4], text=True)
    return int(r.stdout.strip().split(",")[0])


def times(copyts):
    # A source's times count from its start, as an edit's source times do; an export's are
    # its own timestamps, so that a late first frame or sample shows.
    return ["-copyts"] if copyts else []


def flash_at(mp4, start, end, copyts=True):
    """The time of the first frame in [start, end) whose mean luma jumps above the
    window's median."""
    r = run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", *times(copyts),
             "-i", mp4, "-map", "0:v:0", "-vf",
             "scale=64:36,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-",
             "-f", "null", "-"], text=True)
    frames, t = [], None
    for line in r.stdout.splitlines():
        m = re.search(r"pts_time:(\S+)", line)
        if m:
            t = float(m.group(1))
        elif line.startswith("lavfi.signalstats.YAVG=") and t is not None:
            frames.append((t, float(line.split("=")[1])))
    window = [(t, y) for t, y in frames if start - 1e-6 <= t < end - 1e-6]
    if not window:
        return None
    median = sorted(y for _, y in window)[len(window) // 2]
    for t, y in window:
        if y > median + FLASH_JUMP:
            return t
    return None


def beep_at(mp4, start, end, copyts=True):
    """The time of the first sample in [start, end) above the beep's threshold; silence
    stands in for sound the file does not start with, so a sample's index is its time."""
    r = run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", *times(copyts),
             "-i", mp4, "-map", "0:a:0", "-af", f"aresample={RATE}:first_pts=0", "-ac", "1", "-f",
             "s16le", "-acodec", "pcm_s16le", "-"])
    pcm = memoryview(r.stdout).cast("h")
    for i in range(int(start * RATE), min(int(end * RATE), len(pcm))):
        if abs(pcm[i]) > BEEP_THRESHOLD:
            return i / RATE
    return None


def ms(x):
    return "   n/a" if x is None else f"{x * 1000:+6.1f}"


def main():
    qv = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                         else os.path.join(ROOT, "build/default/bin/qv"))
    if not os.access(qv, os.X_OK):
        sys.exit(f"no qv at {qv}")
    tmp = tempfile.mkdtemp(prefix="qv-media-zoo-")
    try:
        return bench(qv, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def source_markers(src, marker, audio_only):
    """Where the file itself has its flash and its beep: a muxer may move a stream by its
    encoder delay, and the export is held to the file as it is, not as it was meant."""
    flash = None if audio_only else flash_at(src, marker - 0.5, marker + 0.5, copyts=False)
    beep = beep_at(src, marker - 0.5, marker + 0.5, copyts=False)
    if (not audio_only and flash is None) or beep is None:
        raise ValueError(f"no marker found in the source (flash {flash}, beep {beep})")
    return flash, beep


def bench(qv, tmp):
    ref, _ = make_plain(tmp, "reference")
    ref_flash, _ = source_markers(ref, 2.0, False)
    expected_frames = round(DURATION * FPS)
    worst, kept, forms, unmeasured = 0.0, 0, 0, 0
    print(f"{'form':<24} {'pos':<6} {'frames':>7} {'flash ms':>8} {'beep ms':>8} "
          f"{'a-v ms':>7} {'export s':>8}  source flash/beep s")
    for name, make, audio_only in FORMS:
        forms += 1
        try:
            src, marker = make(tmp)
            src_flash, src_beep = source_markers(src, marker, audio_only)
        except subprocess.CalledProcessError as e:
            print(f"{name:<24} source failed: {e.stderr.decode(errors='replace').strip()}")
            continue
        except ValueError as e:
            print(f"{name:<24} {e}")
            continue
        if audio_only:
            src_flash = ref_flash
        keeps = True
        for first in (True, False):
            pos = "first" if first else "second"
            out = os.path.join(tmp, f"out_{forms}_{pos}.mp4")
            m, at = manifest(out, src, marker, ref, audio_only, first)
            path = os.path.join(tmp, f"edit_{forms}_{pos}.json")
            with open(path, "w") as f:
                json.dump(m, f, indent=1)
            t0 = time.monotonic()
            r = subprocess.run([qv, "export", "-q", path], capture_output=True, text=True)
            took = time.monotonic() - t0
            if r.returncode != 0 or not os.path.exists(out):
                err = (r.stderr.strip() or r.stdout.strip()).splitlines()
                print(f"{name:<24} {pos:<6} export failed ({r.returncode}): "
                      f"{err[-1] if err else 'no message'}")
                keeps = False
                continue
            src_in = marker - CLIP_IN_BEFORE_MARKER
            try:
                frames = frame_count(out)
                flash = flash_at(out, at, at + CLIP_SEC)
                beep = beep_at(out, at + 0.05, at + CLIP_SEC)
            except (subprocess.CalledProcessError, ValueError) as e:
                print(f"{name:<24} {pos:<6} measuring failed: {e}")
                keeps = False
                continue
            flash_err = None if flash is None else flash - (at + src_flash - src_in)
            beep_err = None if beep is None else beep - (at + src_beep - src_in)
            offset = None if flash is None or beep is None else beep_err - flash_err
            if offset is None:
                unmeasured += 1
            else:
                worst = max(worst, abs(offset) * 1000)
            if (frames != expected_frames or flash_err is None
                    or abs(flash_err) * 1000 > HALF_FRAME_MS):
                keeps = False
            print(f"{name:<24} {pos:<6} {frames:>3}/{expected_frames:<3} {ms(flash_err):>8} "
                  f"{ms(beep_err):>8} {ms(offset):>7} {took:>8.1f}  "
                  f"{src_flash:.4f}/{src_beep:.4f}")
        kept += keeps
    if unmeasured:
        print(f"exports with no flash or no beep found: {unmeasured}")
    print(f"worst audio-to-video offset: {worst:.1f} ms over {forms} forms x 2 positions "
          f"(half a frame at {FPS} fps: {HALF_FRAME_MS:.1f} ms)")
    print(f"forms keeping every clip on its frames: {kept} of {forms}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
