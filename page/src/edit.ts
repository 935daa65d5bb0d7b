// The page's model of an edit, and the render manifest it becomes. No DOM and no shell
// calls here: what the user built in, the shell's manifest out.
import type { AudioSource, Overlay, RenderManifest, RenderSegment, XfadeSpec } from "../../api/qv";

export interface MediaItem {
  path: string;
  name: string;
  size: number | null;
  // From probe_media; null until it answers or when the file holds no duration.
  durationSec: number | null;
  hasVideo: boolean;
  audioStreams: number;
  proxyPath: string | null;
}

export type Transition = XfadeSpec["type"] | "";

export interface Clip {
  path: string;
  name: string;
  hasAudio: boolean;
  // Seconds into the source.
  inSec: number;
  outSec: number;
  // Into the next clip; "" for a cut.
  transition: Transition;
  transitionSec: number;
}

export interface TextItem {
  text: string;
  atSec: number;
  durSec: number;
}

export interface Project {
  version: 1;
  media: MediaItem[];
  clips: Clip[];
  text: TextItem;
  recordings: string[];
  size: string;
  fps: number;
}

export const TRANSITIONS: readonly Transition[] = ["", "fade", "dissolve", "wipeleft", "slideleft", "circleopen"];

export function emptyProject(): Project {
  return {
    version: 1,
    media: [],
    clips: [],
    text: { text: "", atSec: 0, durSec: 2 },
    recordings: [],
    size: "1280x720",
    fps: 30,
  };
}

export function clipFor(item: MediaItem): Clip {
  return {
    path: item.path,
    name: item.name,
    hasAudio: item.audioStreams > 0,
    inSec: 0,
    outSec: item.durationSec ?? 0,
    transition: "",
    transitionSec: 0.5,
  };
}

export interface Placed {
  clip: Clip;
  atSec: number;
  durSec: number;
  // Seconds this clip overlaps the next one: its transition, as long as both can hold.
  overlapSec: number;
}

// Each clip starts where the one before ends, less the transition between them.
export function place(clips: readonly Clip[]): Placed[] {
  const placed: Placed[] = [];
  let at = 0;
  clips.forEach((clip, i) => {
    const durSec = Math.max(0, clip.outSec - clip.inSec);
    const next = clips[i + 1];
    let overlapSec = 0;
    if (next && clip.transition !== "") {
      const nextDur = Math.max(0, next.outSec - next.inSec);
      overlapSec = Math.max(0, Math.min(clip.transitionSec, durSec, nextDur));
    }
    placed.push({ clip, atSec: at, durSec, overlapSec });
    at += durSec - overlapSec;
  });
  return placed;
}

export function editDuration(clips: readonly Clip[]): number {
  const placed = place(clips);
  const last = placed[placed.length - 1];
  return last ? last.atSec + last.durSec : 0;
}

// Times go to the shell in milliseconds' precision, as the inputs show them.
const ms = (seconds: number) => Math.round(seconds * 1000) / 1000;

export function toManifest(project: Project, outputPath: string): RenderManifest {
  const [width, height] = project.size.split("x").map(Number);
  const placed = place(project.clips);
  const video: RenderSegment[] = placed.map(({ clip, atSec, durSec, overlapSec }) => {
    const segment: RenderSegment = {
      sourcePath: clip.path,
      label: clip.name,
      srcInSec: ms(clip.inSec),
      durSec: ms(durSec),
      atSec: ms(atSec),
    };
    if (overlapSec > 0 && clip.transition !== "") {
      segment.xfadeToNext = { type: clip.transition, durationSec: ms(overlapSec) };
    }
    return segment;
  });
  // A clip's own sound plays with it; through a transition both sounds are heard.
  const audio: AudioSource[] = placed
    .filter(({ clip }) => clip.hasAudio)
    .map(({ clip, atSec, durSec }) => ({
      sourcePath: clip.path,
      label: clip.name,
      srcInSec: ms(clip.inSec),
      durSec: ms(durSec),
      atSec: ms(atSec),
      gain: 1,
    }));
  const overlays: Overlay[] = [];
  if (project.text.text.trim() !== "") {
    overlays.push({
      text: project.text.text,
      atSec: ms(project.text.atSec),
      durSec: ms(project.text.durSec),
      yFrac: 0.82,
      color: "#FFFFFF",
      sizePct: 9,
      box: true,
    });
  }
  return {
    version: 1,
    output: { path: outputPath, width: width ?? 1280, height: height ?? 720, fps: project.fps },
    durationSec: ms(editDuration(project.clips)),
    video,
    audio,
    overlays,
  };
}
