// The page API of the QV Studio shell: window.__QV__ in the studio page.
// Generated from the shell's command table by tools/page_api: do not edit by hand.
//
// Arguments are typed as the shell reads them: a key marked `?` may be left out and
// then takes the default its comment names; unknown keys are ignored. The shell also
// reads any record as an array of its fields in the order listed here. Replies and
// event payloads carry every key of their type, with null for none.

export interface AudioSource {
  /**
   * The audio or video file whose sound plays.
   * A file path, which must not hold a NUL byte.
   */
  sourcePath: string;
  /** Seconds into the source where it starts. */
  srcInSec: number;
  /** Seconds on the timeline, for durSec times speed seconds of the source. */
  durSec: number;
  /** Seconds on the timeline where it starts. */
  atSec: number;
  /** Volume factor: 1 as recorded; 0 or less is not heard. */
  gain: number;
  /**
   * Names the source in error texts; "" names it by its path.
   * Default: "".
   */
  label?: string;
  /**
   * Tempo factor, pitch kept (2: twice as fast); 0 or less is 1.
   * Default: 1.
   */
  speed?: number;
  /**
   * Seconds of fading in from silence at the start.
   * Default: 0.
   */
  fadeInSec?: number;
  /**
   * Seconds of fading out to silence at the end.
   * Default: 0.
   */
  fadeOutSec?: number;
  /**
   * Lowered under the sources that are not ducked, 0 (gently) to 1 (hard); null: not ducked.
   * Default: null.
   */
  duck?: number | null;
}

export interface AudioStreamInfo {
  /** An integer from 0 to 4294967295. */
  index: number;
  codec: string;
  channels: string;
  label: string;
}

export interface Censor {
  /**
   * How the region is hidden.
   * Another name: drawn as "blur".
   */
  kind: "blur" | "mosaic" | (string & {});
  /** Left edge, 0 to 1 of the frame's width. */
  x: number;
  /** Top edge, 0 to 1 of the frame's height. */
  y: number;
  /** Width, 0 to 1 of the frame's width. */
  w: number;
  /** Height, 0 to 1 of the frame's height. */
  h: number;
  /** How coarse the blur or the blocks are, 0 to 1. */
  strength: number;
  /** Seconds from the clip's start. */
  atSec: number;
  /** Seconds it lasts. */
  durSec: number;
}

export interface Crop {
  /** 0 to 1 of the width cut off the left edge. */
  l: number;
  /** 0 to 1 of the height cut off the top edge. */
  t: number;
  /** 0 to 1 of the width cut off the right edge. */
  r: number;
  /** 0 to 1 of the height cut off the bottom edge. */
  b: number;
}

export interface Effects {
  /**
   * Darker corners, 0 (none) to 1.
   * Default: 0.
   */
  vignette?: number;
  /**
   * Film grain, 0 (none) to 1.
   * Default: 0.
   */
  grain?: number;
  /**
   * A soft glow, 0 (none) to 1.
   * Default: 0.
   */
  glow?: number;
}

export interface EnhanceOpts {
  /**
   * An integer from 0 to 4294967295.
   * Default: null.
   */
  sampleRate?: number | null;
}

export interface ExportProgress {
  percent: number;
  outTimeSec: number;
  totalSec: number;
}

export interface ExportResult {
  outputPath: string;
  canceled: boolean;
}

export interface ManifestWarning {
  path: string;
  message: string;
}

export interface MediaProbe {
  durationSec: number | null;
  hasVideo: boolean;
  audio: AudioStreamInfo[];
  error: string | null;
  hasCoverArt: boolean;
  /** An integer from 0 to 4294967295. */
  width: number | null;
  /** An integer from 0 to 4294967295. */
  height: number | null;
  frameRate: number | null;
  interlaced: boolean;
  startSec: number | null;
  videoStartSec: number | null;
  audioStartSec: (number | null)[];
}

export interface Overlay {
  /** The text drawn; a blank one is not drawn. */
  text: string;
  /** Seconds on the timeline where it appears. */
  atSec: number;
  /** Seconds it shows; 0 or less: not drawn. */
  durSec: number;
  /**
   * Centre of the text across the frame, 0 to 1 of its width.
   * Default: 0.5.
   */
  xFrac?: number;
  /** Centre of the text down the frame, 0 to 1 of its height. */
  yFrac: number;
  /**
   * Factor on sizePct; 0 or less is 1.
   * Default: 1.
   */
  scale?: number;
  /** "#RRGGBB" (the # may be left out); anything else is white. */
  color: string;
  /** Text size in percent of the frame's height (times scale), at least 8 pixels. */
  sizePct: number;
  /**
   * One of the bundled fonts.
   * "" or another name: drawn in the fallback font.
   * Default: "".
   */
  fontId?:
    | ""
    | "inter"
    | "anton"
    | "oswald"
    | "baloo2"
    | "caveat"
    | "bungee"
    | "manrope"
    | "fredoka"
    | "fraunces"
    | "bebasNeue"
    | "ibmPlexSans"
    | "archivoBlack"
    | "dancingScript"
    | "barlowCondensed"
    | "playfairDisplay"
    | (string & {});
  /**
   * Drawn in capitals.
   * Default: false.
   */
  upper?: boolean;
  /**
   * A dark box behind the text.
   * Default: false.
   */
  box?: boolean;
  /**
   * A fainter, wider box behind the text; box wins.
   * Default: false.
   */
  scrim?: boolean;
  /**
   * A dark outline around the letters.
   * Default: false.
   */
  outline?: boolean;
  /**
   * A dark shadow below and right of the letters.
   * Default: false.
   */
  shadow?: boolean;
  /**
   * How the text comes in.
   * "" or another name: shown with a plain fade.
   * Default: "".
   */
  entrance?: "" | "fade-up" | "typewriter" | "bounce" | "slide-in" | "pop" | (string & {});
  /**
   * Seconds the entrance takes; 0 is the fade out's length (half of durSec, at most 0.35).
   * Default: 0.
   */
  entranceDurSec?: number;
  /**
   * The side "slide-in" comes from.
   * "" or another name: slides in from the left.
   * Default: "".
   */
  entranceDir?: "" | "left" | "right" | (string & {});
  /**
   * Left out when captionAss is burnt in, which draws it.
   * Default: false.
   */
  viaAss?: boolean;
}

export interface OverlayEl {
  /** A PNG image in standard base64. */
  png: string;
  /** Size, position and rotation; scale is of the box. */
  transform: RenderTransform;
  /** Seconds on the timeline where it appears. */
  atSec: number;
  /** Seconds it shows. */
  durSec: number;
  /** Stacking order: a higher z is drawn over a lower one. */
  z: number;
  /** The box: 1 is the frame; less is a square baseFrac of the frame's width on a side. */
  baseFrac: number;
}

export interface PickedMediaFile {
  path: string;
  name: string;
  /** An integer from 0 to 18446744073709551615. */
  size: number | null;
}

export interface ProxyProgress {
  key: string;
  percent: number;
  outTimeSec: number;
  totalSec: number;
  etaSec: number;
}

export interface ProxyResult {
  path: string;
  canceled: boolean;
}

export interface ProxyStorage {
  /** An integer from 0 to 18446744073709551615. */
  bytes: number;
  /** An integer from 0 to 4294967295. */
  files: number;
}

export interface RenderManifest {
  /**
   * The manifest's format: 1.
   * An integer from 0 to 4294967295.
   */
  version: number;
  /** The file written, its picture size and frame rate. */
  output: RenderOutputSpec;
  /** Seconds the export lasts: the picture is cut to it or padded with black, the sound with silence. */
  durationSec: number;
  /** The timeline: clips in atSec order, each after the one before (overlaps are not mixed). */
  video: RenderSegment[];
  /**
   * Sounds mixed over the whole export.
   * Default: [].
   */
  audio?: AudioSource[];
  /**
   * Texts drawn over the picture, layers and elements.
   * Default: [].
   */
  overlays?: Overlay[];
  /**
   * Subtitles in ASS form, burnt in where ffmpeg has its subtitles filter; null or blank: none.
   * Default: null.
   */
  captionAss?: string | null;
  /**
   * Pictures drawn over the timeline and its layers, by z.
   * Default: [].
   */
  overlayElements?: OverlayEl[];
  /**
   * Clips drawn over the timeline, each above the ones before it.
   * Default: [].
   */
  videoLayers?: RenderSegment[];
}

export interface RenderOutputSpec {
  /**
   * The MP4 file written, a local path.
   * A file path, which must not hold a NUL byte.
   */
  path: string;
  /**
   * Pixels, not 0.
   * An integer from 0 to 4294967295.
   */
  width: number;
  /**
   * Pixels, not 0.
   * An integer from 0 to 4294967295.
   */
  height: number;
  /**
   * Frames per second, not 0.
   * An integer from 0 to 4294967295.
   */
  fps: number;
}

export interface RenderSegment {
  /**
   * The video or picture file.
   * A file path, which must not hold a NUL byte.
   */
  sourcePath: string;
  /** Seconds into the source where the clip starts. */
  srcInSec: number;
  /** Seconds on the timeline, for durSec times speed seconds of the source. */
  durSec: number;
  /** Seconds on the timeline where it starts. */
  atSec: number;
  /**
   * The source is a still picture.
   * Default: false.
   */
  isImage?: boolean;
  /**
   * Holds the frame at srcInSec for the whole clip.
   * Default: false.
   */
  frozen?: boolean;
  /**
   * Names the clip in error texts; "" names it by its path.
   * Default: "".
   */
  label?: string;
  /**
   * A transition into the next clip; timeline clips only.
   * Default: null.
   */
  xfadeToNext?: XfadeSpec | null;
  /**
   * Seconds the last frame is held after the clip; only on a timeline with transitions.
   * Default: 0.
   */
  padTailSec?: number;
  /**
   * Seconds the first frame is held before the clip; only on a timeline with transitions.
   * Default: 0.
   */
  padHeadSec?: number;
  /**
   * Playback speed factor (2: twice as fast); 0 or less is 1.
   * Default: 1.
   */
  speed?: number;
  /**
   * Size, position and rotation of the picture.
   * Default: null.
   */
  transform?: RenderTransform | null;
  /**
   * A colour grade.
   * "" or another name: no look is applied.
   * Default: "".
   */
  colorLook?:
    | ""
    | "bw"
    | "warm"
    | "cool"
    | "film"
    | "moody"
    | "faded"
    | "punch"
    | "golden"
    | "vibrant"
    | (string & {});
  /**
   * Vignette, grain and glow.
   * Default: null.
   */
  effects?: Effects | null;
  /**
   * Seconds of fading in from black at the start.
   * Default: 0.
   */
  fadeInSec?: number;
  /**
   * Seconds of fading out to black at the end.
   * Default: 0.
   */
  fadeOutSec?: number;
  /**
   * Regions hidden by a blur or a mosaic.
   * Default: [].
   */
  censors?: Censor[];
}

export interface RenderTransform {
  /** Size factor: 1 fits the frame (a picture element: its box). */
  scale: number;
  /** Offset of the centre to the right, in widths of the frame (0: centred). */
  x: number;
  /** Offset of the centre downwards, in heights of the frame (0: centred). */
  y: number;
  /** Degrees, clockwise. */
  rotation: number;
  /**
   * Edges cut off, leaving black; timeline clips only.
   * Default: null.
   */
  crop?: Crop | null;
  /**
   * Mirrored left to right.
   * Default: false.
   */
  flipH?: boolean;
  /**
   * Mirrored top to bottom.
   * Default: false.
   */
  flipV?: boolean;
  /**
   * Moves from these values to anim.to.
   * Default: null.
   */
  anim?: TransformAnim | null;
  /**
   * A handheld shake; timeline clips only, where it takes the place of anim.
   * Default: null.
   */
  shake?: Shake | null;
}

export interface Shake {
  /** Largest offset, in widths and heights of the frame. */
  amp: number;
  /** Shakes a second (Hz). */
  freq: number;
}

export interface SplitTrack {
  /** An integer from 0 to 4294967295. */
  index: number;
  label: string;
  path: string;
}

export interface TransformAnim {
  /** The values reached at the end of the animation. */
  to: TransformTo;
  /**
   * The pace of the move.
   * Another name: moves as "linear".
   */
  easing: "linear" | "ease-in" | "ease-out" | "ease-in-out" | (string & {});
  /** Seconds from the item's start until it reaches `to`. */
  durSec: number;
}

export interface TransformTo {
  /** Size factor: 1 fits the frame (a picture element: its box). */
  scale: number;
  /** Offset of the centre to the right, in widths of the frame (0: centred). */
  x: number;
  /** Offset of the centre downwards, in heights of the frame (0: centred). */
  y: number;
  /** Degrees, clockwise. */
  rotation: number;
  /**
   * Ignored: a crop does not animate.
   * Default: null.
   */
  crop?: Crop | null;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
}

export interface XfadeSpec {
  /**
   * The transition into the next clip, one of ffmpeg's xfade transitions.
   * Another name: drawn as "fade".
   */
  type:
    | "fade"
    | "fadeblack"
    | "fadewhite"
    | "dissolve"
    | "wipeleft"
    | "wiperight"
    | "slideleft"
    | "slideright"
    | "slideup"
    | "slidedown"
    | "circleopen"
    | "circleclose"
    | "smoothleft"
    | "smoothright"
    | "pixelize"
    | (string & {});
  /** Seconds; shortened to what the clips on either side hold. */
  durationSec: number;
}

/** Each command's arguments and reply. */
export interface QvCommands {
  "update_install": { args: Record<string, never>; reply: null };
  "update_check": { args: Record<string, never>; reply: UpdateInfo | null };
  "proxy_remove": { args: { key: string }; reply: null };
  "proxy_clear_all": { args: Record<string, never>; reply: number };
  "proxy_storage": { args: Record<string, never>; reply: ProxyStorage };
  "split_audio": { args: { key: string; path: string; streams: AudioStreamInfo[] }; reply: SplitTrack[] };
  "cancel_proxy": { args: { key: string }; reply: null };
  "make_proxy": { args: { key: string; path: string; totalSec: number; height: number }; reply: ProxyResult };
  "proxy_lookup": { args: { key: string; height: number }; reply: string | null };
  "proxy_key": { args: { path: string }; reply: string };
  "probe_media": { args: { path: string }; reply: MediaProbe };
  "cancel_export": { args: Record<string, never>; reply: null };
  "export_render": { args: { manifest: RenderManifest }; reply: ExportResult };
  "check_manifest": { args: { manifest: RenderManifest }; reply: ManifestWarning[] };
  "pick_export_path": { args: { defaultName: string }; reply: string | null };
  "library_delete": { args: { key: string }; reply: null };
  "library_write": { args: { key: string; json: string }; reply: null };
  "library_read": { args: { key: string }; reply: string | null };
  "project_save": { args: { json: string }; reply: null };
  "project_load": { args: Record<string, never>; reply: string | null };
  "save_recording": { args: { bytes: number[]; ext: string }; reply: string };
  "paths_exist": { args: { paths: string[] }; reply: boolean[] };
  "pick_media": { args: Record<string, never>; reply: PickedMediaFile[] };
  "opened_media": { args: Record<string, never>; reply: PickedMediaFile[] };
  "enhance_local": { args: { inputPath: string; opts: EnhanceOpts }; reply: null };
  "secure_get": { args: { key: string }; reply: string | null };
  "secure_set": { args: { key: string; value: string }; reply: null };
  "secure_delete": { args: { key: string }; reply: null };
}

/** Each event's payload. */
export interface QvEvents {
  "export://progress": ExportProgress;
  "proxy://progress": ProxyProgress;
}

/** What a listener receives: the event's name and its payload. */
export interface QvEventMessage<E extends keyof QvEvents> {
  event: E;
  payload: QvEvents[E];
}

export interface QvApi {
  invoke(command: "update_install", args?: Record<string, never>): Promise<null>;
  invoke(command: "update_check", args?: Record<string, never>): Promise<UpdateInfo | null>;
  invoke(command: "proxy_remove", args: { key: string }): Promise<null>;
  invoke(command: "proxy_clear_all", args?: Record<string, never>): Promise<number>;
  invoke(command: "proxy_storage", args?: Record<string, never>): Promise<ProxyStorage>;
  /** `path`: a file path, which must not hold a NUL byte. */
  invoke(command: "split_audio", args: { key: string; path: string; streams: AudioStreamInfo[] }): Promise<SplitTrack[]>;
  invoke(command: "cancel_proxy", args: { key: string }): Promise<null>;
  /**
   * `path`: a file path, which must not hold a NUL byte.
   * `height`: an integer from 0 to 4294967295.
   */
  invoke(command: "make_proxy", args: { key: string; path: string; totalSec: number; height: number }): Promise<ProxyResult>;
  /** `height`: an integer from 0 to 4294967295. */
  invoke(command: "proxy_lookup", args: { key: string; height: number }): Promise<string | null>;
  /** `path`: a file path, which must not hold a NUL byte. */
  invoke(command: "proxy_key", args: { path: string }): Promise<string>;
  /** `path`: a file path, which must not hold a NUL byte. */
  invoke(command: "probe_media", args: { path: string }): Promise<MediaProbe>;
  invoke(command: "cancel_export", args?: Record<string, never>): Promise<null>;
  invoke(command: "export_render", args: { manifest: RenderManifest }): Promise<ExportResult>;
  invoke(command: "check_manifest", args: { manifest: RenderManifest }): Promise<ManifestWarning[]>;
  invoke(command: "pick_export_path", args: { defaultName: string }): Promise<string | null>;
  invoke(command: "library_delete", args: { key: string }): Promise<null>;
  invoke(command: "library_write", args: { key: string; json: string }): Promise<null>;
  invoke(command: "library_read", args: { key: string }): Promise<string | null>;
  invoke(command: "project_save", args: { json: string }): Promise<null>;
  invoke(command: "project_load", args?: Record<string, never>): Promise<string | null>;
  /** `bytes`: each item an integer from 0 to 255. */
  invoke(command: "save_recording", args: { bytes: number[]; ext: string }): Promise<string>;
  invoke(command: "paths_exist", args: { paths: string[] }): Promise<boolean[]>;
  invoke(command: "pick_media", args?: Record<string, never>): Promise<PickedMediaFile[]>;
  invoke(command: "opened_media", args?: Record<string, never>): Promise<PickedMediaFile[]>;
  /** `inputPath`: a file path, which must not hold a NUL byte. */
  invoke(command: "enhance_local", args: { inputPath: string; opts: EnhanceOpts }): Promise<null>;
  invoke(command: "secure_get", args: { key: string }): Promise<string | null>;
  invoke(command: "secure_set", args: { key: string; value: string }): Promise<null>;
  invoke(command: "secure_delete", args: { key: string }): Promise<null>;
  listen(event: "export://progress", handler: (message: QvEventMessage<"export://progress">) => void): () => void;
  listen(event: "proxy://progress", handler: (message: QvEventMessage<"proxy://progress">) => void): () => void;
  /** A URL that a <video>, <audio> or <img> can load the local file `path` from. */
  mediaUrl(path: string): string;
}

declare global {
  interface Window {
    /**
     * The shell's API. invoke() resolves with the reply and rejects with the error
     * text, a string; listen() returns a function that stops listening.
     */
    __QV__: QvApi;
  }
}
