// Pages that misuse the API, one fault a line: tsc must report exactly the error each line
// names at the end ("// error TSnnnn"), and nothing anywhere else.
import type { Censor, Overlay, RenderManifest, RenderSegment, TransformAnim, XfadeSpec } from "../../api/qv";

// The names a field offers an editor to complete, without the open string beside them.
type Known<T> = T extends string ? (string extends T ? never : T) : never;

const qv = window.__QV__;
const clip = { sourcePath: "/a.mp4", srcInSec: 0, durSec: 5, atSec: 0 };
const output = { path: "/o.mp4", width: 1280, height: 720, fps: 30 };

export async function wrongArguments(): Promise<void> {
  await qv.invoke("proxy_key", { path: 5 }); // error TS2769
  await qv.invoke("make_proxy", { key: "k", path: "/a.mp4", totalSec: 5 }); // error TS2769
  await qv.invoke("probe_media", { path: "/a.mp4", extra: true }); // error TS2769
  await qv.invoke("no_such_command"); // error TS2769
  await qv.invoke("proxy_key"); // error TS2769
  await qv.invoke("proxy_storage", { key: "k" }); // error TS2769
  await qv.invoke("save_recording", { bytes: "AAEC", ext: "webm" }); // error TS2769
  await qv.invoke("paths_exist", { paths: "/a" }); // error TS2769
  await qv.invoke("split_audio", { key: "k", path: "/a", streams: [{ index: 0, codec: "aac" }] }); // error TS2769
  await qv.invoke("enhance_local", { inputPath: "/v.wav", opts: { sampleRate: "48000" } }); // error TS2769
  qv.mediaUrl(5); // error TS2345
}

export const badManifests: RenderManifest[] = [
  { version: 1, output: { ...output, width: "1280" }, durationSec: 5, video: [clip] }, // error TS2322
  { version: 1, output, video: [clip] }, // error TS2741
  { version: 1, output, durationSec: 5, video: [{ ...clip, speed: null }] }, // error TS2322
  { version: 1, output, durationSec: 5, video: [{ ...clip, transform: { scale: 1 } }] }, // error TS2739
  { version: 1, output, durationSec: 5, video: [clip], captionAss: 3 }, // error TS2322
  { version: 1, output, durationSec: 5, video: [clip], audio: [{ ...clip, gain: 1, duck: "x" }] }, // error TS2322
  { version: 1, output, durationSec: 5, video: [{ ...clip, fadeOutSecs: 1 }] }, // error TS2561
];

// Misspelt names still compile where a field takes any text (the shell reads them), but
// are none of the names it offers.
export const misspeltTransition: Known<XfadeSpec["type"]> = "wipe-left"; // error TS2820
export const misspeltLook: Known<RenderSegment["colorLook"]> = "wram"; // error TS2322
export const misspeltFont: Known<Overlay["fontId"]> = "bebas-neue"; // error TS2820
export const misspeltEasing: Known<TransformAnim["easing"]> = "easein"; // error TS2820
export const unknownCensor: Known<Censor["kind"]> = "pixelate"; // error TS2322

export async function wrongReplies(): Promise<void> {
  const key: number = await qv.invoke("proxy_key", { path: "/a.mp4" }); // error TS2322
  (await qv.invoke("library_read", { key: "k" })).trim(); // error TS2531
  (await qv.invoke("probe_media", { path: "/a.mp4" })).durationSec.toFixed(1); // error TS2531
  (await qv.invoke("update_check")).version; // error TS2531
  (await qv.invoke("export_render", { manifest: badManifests[0] })).path; // error TS2339
  (await qv.invoke("pick_media"))[0].size.toFixed(0); // error TS2531
  const nothing: string = await qv.invoke("secure_set", { key: "k", value: "v" }); // error TS2322
  const bytes: string = (await qv.invoke("proxy_storage")).bytes; // error TS2322
  return void [key, nothing, bytes];
}

export function wrongEvents(): void {
  qv.listen("export://progress", (message) => message.payload.key); // error TS2339
  qv.listen("export://done", () => {}); // error TS2769
  qv.listen("proxy://progress", (message) => message.payload.etaSec.trim()); // error TS2339
  const stop: string = qv.listen("proxy://progress", () => {}); // error TS2322
  return void stop;
}
