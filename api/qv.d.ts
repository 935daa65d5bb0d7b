// The page API of the QV Studio shell: window.__QV__ in the studio page.
// Generated from the shell's command table by tools/page_api: do not edit by hand.
//
// Arguments are typed as the shell reads them: a key marked `?` may be left out and
// then takes the default its comment names; unknown keys are ignored. The shell also
// reads any record as an array of its fields in the order listed here. Replies and
// event payloads carry every key of their type, with null for none.

export interface AudioSource {
  /** A file path, which must not hold a NUL byte. */
  sourcePath: string;
  srcInSec: number;
  durSec: number;
  atSec: number;
  gain: number;
  /** Default: "". */
  label?: string;
  /** Default: 1. */
  speed?: number;
  /** Default: 0. */
  fadeInSec?: number;
  /** Default: 0. */
  fadeOutSec?: number;
  /** Default: null. */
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
  kind: string;
  x: number;
  y: number;
  w: number;
  h: number;
  strength: number;
  atSec: number;
  durSec: number;
}

export interface Crop {
  l: number;
  t: number;
  r: number;
  b: number;
}

export interface Effects {
  /** Default: 0. */
  vignette?: number;
  /** Default: 0. */
  grain?: number;
  /** Default: 0. */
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
}

export interface Overlay {
  text: string;
  atSec: number;
  durSec: number;
  /** Default: 0.5. */
  xFrac?: number;
  yFrac: number;
  /** Default: 1. */
  scale?: number;
  color: string;
  sizePct: number;
  /** Default: "". */
  fontId?: string;
  /** Default: false. */
  upper?: boolean;
  /** Default: false. */
  box?: boolean;
  /** Default: false. */
  scrim?: boolean;
  /** Default: false. */
  outline?: boolean;
  /** Default: false. */
  shadow?: boolean;
  /** Default: "". */
  entrance?: string;
  /** Default: 0. */
  entranceDurSec?: number;
  /** Default: "". */
  entranceDir?: string;
  /** Default: false. */
  viaAss?: boolean;
}

export interface OverlayEl {
  png: string;
  transform: RenderTransform;
  atSec: number;
  durSec: number;
  z: number;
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
  /** An integer from 0 to 4294967295. */
  version: number;
  output: RenderOutputSpec;
  durationSec: number;
  video: RenderSegment[];
  /** Default: []. */
  audio?: AudioSource[];
  /** Default: []. */
  overlays?: Overlay[];
  /** Default: null. */
  captionAss?: string | null;
  /** Default: []. */
  overlayElements?: OverlayEl[];
  /** Default: []. */
  videoLayers?: RenderSegment[];
}

export interface RenderOutputSpec {
  /** A file path, which must not hold a NUL byte. */
  path: string;
  /** An integer from 0 to 4294967295. */
  width: number;
  /** An integer from 0 to 4294967295. */
  height: number;
  /** An integer from 0 to 4294967295. */
  fps: number;
}

export interface RenderSegment {
  /** A file path, which must not hold a NUL byte. */
  sourcePath: string;
  srcInSec: number;
  durSec: number;
  atSec: number;
  /** Default: false. */
  isImage?: boolean;
  /** Default: false. */
  frozen?: boolean;
  /** Default: "". */
  label?: string;
  /** Default: null. */
  xfadeToNext?: XfadeSpec | null;
  /** Default: 0. */
  padTailSec?: number;
  /** Default: 0. */
  padHeadSec?: number;
  /** Default: 1. */
  speed?: number;
  /** Default: null. */
  transform?: RenderTransform | null;
  /** Default: "". */
  colorLook?: string;
  /** Default: null. */
  effects?: Effects | null;
  /** Default: 0. */
  fadeInSec?: number;
  /** Default: 0. */
  fadeOutSec?: number;
  /** Default: []. */
  censors?: Censor[];
}

export interface RenderTransform {
  scale: number;
  x: number;
  y: number;
  rotation: number;
  /** Default: null. */
  crop?: Crop | null;
  /** Default: false. */
  flipH?: boolean;
  /** Default: false. */
  flipV?: boolean;
  /** Default: null. */
  anim?: TransformAnim | null;
  /** Default: null. */
  shake?: Shake | null;
}

export interface Shake {
  amp: number;
  freq: number;
}

export interface SplitTrack {
  /** An integer from 0 to 4294967295. */
  index: number;
  label: string;
  path: string;
}

export interface TransformAnim {
  to: TransformTo;
  easing: string;
  durSec: number;
}

export interface TransformTo {
  scale: number;
  x: number;
  y: number;
  rotation: number;
  /** Default: null. */
  crop?: Crop | null;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
}

export interface XfadeSpec {
  type: string;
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
