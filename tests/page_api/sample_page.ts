// A page that calls every command and listens to every event through the generated
// api/qv.d.ts. It must compile with `tsc --strict`; it reads fields of every reply so that
// a reply typed wrong fails as well. Never run: only type-checked.
import type {
  AudioStreamInfo,
  Censor,
  ExportResult,
  Overlay,
  QvEventMessage,
  RenderManifest,
  RenderSegment,
  TransformAnim,
  XfadeSpec,
} from "../../api/qv";

const qv = window.__QV__;

function use(...values: unknown[]): void {
  console.log(values);
}

async function everyCommand(): Promise<void> {
  await qv.invoke("update_install");
  const update = await qv.invoke("update_check", {});
  if (update !== null) use(update.version.trim(), update.currentVersion.trim(), update.notes?.trim());

  const nothing: null = await qv.invoke("proxy_remove", { key: "k" });
  const freed: number = await qv.invoke("proxy_clear_all");
  const storage = await qv.invoke("proxy_storage");
  use(nothing, freed.toFixed(0), storage.bytes.toFixed(0), storage.files.toFixed(0));

  const probe = await qv.invoke("probe_media", { path: "/m/a.mp4" });
  const streams: AudioStreamInfo[] = probe.audio;
  use(probe.durationSec?.toFixed(1), probe.hasVideo === true);
  const tracks = await qv.invoke("split_audio", { key: "k", path: "/m/a.mp4", streams });
  for (const track of tracks) use(track.index.toFixed(0), track.label.trim(), track.path.trim());

  await qv.invoke("cancel_proxy", { key: "k" });
  const proxy = await qv.invoke("make_proxy", { key: "k", path: "/m/a.mp4", totalSec: 7.5, height: 720 });
  use(proxy.path.trim(), proxy.canceled === false);
  const cached = await qv.invoke("proxy_lookup", { key: "k", height: 720 });
  use(cached?.trim());
  const key: string = await qv.invoke("proxy_key", { path: "/m/a.mp4" });
  use(key.trim());

  await qv.invoke("cancel_export");
  const manifest: RenderManifest = {
    version: 1,
    output: { path: "/o.mp4", width: 1280, height: 720, fps: 30 },
    durationSec: 5,
    video: [
      {
        sourcePath: "/m/a.mp4",
        srcInSec: 0,
        durSec: 5,
        atSec: 0,
        xfadeToNext: null,
        transform: { scale: 1, x: 0, y: 0, rotation: 0, crop: { l: 0, t: 0, r: 0, b: 0 } },
        censors: [{ kind: "blur", x: 0, y: 0, w: 1, h: 1, strength: 1, atSec: 0, durSec: 1 }],
      },
    ],
    audio: [{ sourcePath: "/m/music.m4a", srcInSec: 0, durSec: 5, atSec: 0, gain: 1, duck: null }],
    captionAss: null,
  };
  const warnings = await qv.invoke("check_manifest", { manifest });
  use(warnings.map((w) => `${w.path}: ${w.message}`).join("\n"));
  const result: ExportResult = await qv.invoke("export_render", { manifest });
  use(result.outputPath.trim(), result.canceled === true);
  const target = await qv.invoke("pick_export_path", { defaultName: "edit.mp4" });
  use(target?.trim());

  await qv.invoke("library_delete", { key: "k" });
  await qv.invoke("library_write", { key: "k", json: "{}" });
  const stored = await qv.invoke("library_read", { key: "k" });
  use(stored?.trim());
  await qv.invoke("project_save", { json: "{}" });
  const project = await qv.invoke("project_load");
  use(project?.trim());
  const saved = await qv.invoke("save_recording", { bytes: [0, 1, 255], ext: "webm" });
  use(saved.trim());
  const exist = await qv.invoke("paths_exist", { paths: ["/a", "/b"] });
  use(exist.every((e) => e === true));
  const picked = await qv.invoke("pick_media");
  for (const file of picked) use(file.path.trim(), file.name.trim(), file.size?.toFixed(0));
  const opened = await qv.invoke("opened_media");
  for (const file of opened) use(file.path.trim(), file.name.trim(), file.size?.toFixed(0));
  await qv.invoke("enhance_local", { inputPath: "/v.wav", opts: {} });
  await qv.invoke("enhance_local", { inputPath: "/v.wav", opts: { sampleRate: 48000 } });
  const secret = await qv.invoke("secure_get", { key: "k" });
  use(secret?.trim());
  await qv.invoke("secure_set", { key: "k", value: "v" });
  await qv.invoke("secure_delete", { key: "k" });

  // Rejections carry the error text.
  qv.invoke("probe_media", { path: "/nope" }).catch((error: unknown) => use(String(error)));
}

function everyEvent(): void {
  const stopExport: () => void = qv.listen("export://progress", (message) => {
    const event: "export://progress" = message.event;
    use(event, message.payload.percent.toFixed(1), message.payload.outTimeSec, message.payload.totalSec);
  });
  const onProxy = (message: QvEventMessage<"proxy://progress">) =>
    use(message.payload.key.trim(), message.payload.percent, message.payload.outTimeSec,
        message.payload.totalSec, message.payload.etaSec.toFixed(0));
  const stopProxy = qv.listen("proxy://progress", onProxy);
  stopExport();
  stopProxy();
}

// The names a field offers an editor to complete, without the open string beside them.
type Known<T> = T extends string ? (string extends T ? never : T) : never;

// Fields that take names take them as literals, "" where it is the default, and any other
// text still compiles: the shell reads it and draws it as the field's doc says.
function namedFields(): RenderManifest {
  const transition: Known<XfadeSpec["type"]> = "wipeleft";
  const easing: Known<TransformAnim["easing"]> = "ease-in-out";
  const look: Known<RenderSegment["colorLook"]> = "";
  const kind: Known<Censor["kind"]> = "mosaic";
  const font: Known<Overlay["fontId"]> = "bebasNeue";
  const newer: XfadeSpec["type"] = "a transition of a newer shell";
  use(newer);
  return {
    version: 1,
    output: { path: "/o.mp4", width: 1280, height: 720, fps: 30 },
    durationSec: 5,
    video: [
      {
        sourcePath: "/m/a.mp4",
        srcInSec: 0,
        durSec: 3,
        atSec: 0,
        xfadeToNext: { type: transition, durationSec: 1 },
        colorLook: look,
        censors: [{ kind, x: 0, y: 0, w: 1, h: 1, strength: 1, atSec: 0, durSec: 1 }],
      },
      {
        sourcePath: "/m/b.mp4",
        srcInSec: 0,
        durSec: 3,
        atSec: 3,
        colorLook: "golden",
        transform: {
          scale: 1, x: 0, y: 0, rotation: 0,
          anim: { to: { scale: 1.2, x: 0, y: 0, rotation: 0 }, easing, durSec: 3 },
        },
      },
    ],
    overlays: [
      { text: "Hi", atSec: 0, durSec: 2, yFrac: 0.5, color: "#ffffff", sizePct: 8, fontId: font,
        entrance: "slide-in", entranceDir: "right" },
    ],
  };
}

const url: string = qv.mediaUrl("/home/me/clip.mp4");
use(url, everyCommand, everyEvent, namedFields);
