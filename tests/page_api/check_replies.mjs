// What the shell really writes against the generated types: runs commands through
// `qv call` on real files in a temporary data directory and type-checks every reply and
// event as a literal of its type in api/qv.d.ts (tsc --strict: a missing, extra or
// ill-typed key fails).
//   node check_replies.mjs QV FFMPEG QV_D_TS
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { tsc } from "./tools.mjs";

const [qv, ffmpeg, api] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), "qv-replies-"));
const env = { ...process.env, XDG_DATA_HOME: join(work, "data") };

let failed = 0;
const fail = (text) => {
  console.log(`FAIL: ${text}`);
  ++failed;
};

try {
  const clip = join(work, "clip.mp4");
  execFileSync(ffmpeg, ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
    "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip]);

  const literals = [];
  const seenEvents = new Set();
  const call = (command, args = {}) => {
    const run = spawnSync(qv, ["call", command, JSON.stringify(args)], { env, encoding: "utf8", timeout: 120000 });
    if (run.status !== 0) {
      fail(`${command}: exit ${run.status}: ${run.stderr}`);
      return undefined;
    }
    literals.push(`export const reply${literals.length}: QvCommands[${JSON.stringify(command)}]["reply"] = ${run.stdout.trim()};`);
    for (const line of run.stderr.split("\n").filter(Boolean)) {
      const event = JSON.parse(line).event;
      seenEvents.add(event);
      literals.push(`export const event${literals.length}: QvEventMessage<${JSON.stringify(event)}> = ${line};`);
    }
    return JSON.parse(run.stdout);
  };

  call("paths_exist", { paths: [clip, join(work, "gone")] });
  const key = call("proxy_key", { path: clip });
  call("library_write", { key: "k", json: "{\"a\":1}" });
  call("library_read", { key: "k" });
  call("library_read", { key: "never written" });
  call("library_delete", { key: "k" });
  call("project_load");
  call("project_save", { json: "{}" });
  call("project_load");
  call("save_recording", { bytes: [26, 69, 223, 163], ext: "webm" });
  const probe = call("probe_media", { path: clip });
  const sound = join(work, "sound.m4a");
  execFileSync(ffmpeg, ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=220:duration=1",
    "-c:a", "aac", sound]);
  call("probe_media", { path: sound });
  call("make_proxy", { key, path: clip, totalSec: 2, height: 240 });
  call("proxy_lookup", { key, height: 240 });
  call("proxy_lookup", { key: "unknown", height: 240 });
  call("proxy_storage");
  if (probe) call("split_audio", { key, path: clip, streams: probe.audio });
  call("export_render", {
    manifest: {
      version: 1,
      output: { path: join(work, "out.mp4"), width: 320, height: 240, fps: 25 },
      durationSec: 2,
      video: [{ sourcePath: clip, srcInSec: 0, durSec: 2, atSec: 0 }],
    },
  });
  call("cancel_export");
  call("cancel_proxy", { key });
  call("pick_media");
  call("opened_media");
  call("pick_export_path", { defaultName: "edit.mp4" });
  call("proxy_remove", { key });
  call("proxy_clear_all");
  for (const event of ["export://progress", "proxy://progress"]) {
    if (!seenEvents.has(event)) fail(`no ${event} event was seen`);
  }

  const page = join(work, "replies.ts");
  writeFileSync(page, `import type { QvCommands, QvEventMessage } from ${JSON.stringify(api.replace(/\.d\.ts$/, ""))};\n` +
    literals.join("\n") + "\n");
  const check = spawnSync(process.execPath, [tsc, "--noEmit", "--strict", "--pretty", "false", "--target", "es2022",
    "--module", "es2022", "--moduleResolution", "bundler", "--lib", "es2022,dom", page], { encoding: "utf8" });
  if (check.status !== 0) fail(`tsc rejected what the shell wrote:\n${check.stdout}`);
  console.log(`${literals.length} replies and events checked`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
console.log(failed ? `0 passed, ${failed} failed` : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
