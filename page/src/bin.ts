// The media bin: files picked or opened with the app, each probed, with a proxy to build
// and a preview that plays through the shell's media server.
import type { PickedMediaFile } from "../../api/qv";
import { clipFor, type MediaItem } from "./edit";
import { byId, errorText, log, make, seconds } from "./shell";
import { changed, current } from "./store";

const PROXY_HEIGHT = 720;

// Proxy builds under way, by file: their progress, shown until they end.
const building = new Map<string, { key: string; percent: number; etaSec: number }>();

export async function addFiles(files: PickedMediaFile[]): Promise<void> {
  const project = current();
  for (const file of files) {
    if (project.media.some((item) => item.path === file.path)) continue;
    const item: MediaItem = {
      path: file.path,
      name: file.name,
      size: file.size,
      durationSec: null,
      hasVideo: false,
      audioStreams: 0,
      proxyPath: null,
    };
    project.media.push(item);
    changed();
    try {
      const probe = await window.__QV__.invoke("probe_media", { path: file.path });
      item.durationSec = probe.durationSec;
      item.hasVideo = probe.hasVideo;
      item.audioStreams = probe.audio.length;
      if (probe.error !== null) log(`probe_media ${file.name}: ${probe.error}`, "error");
      const key = await window.__QV__.invoke("proxy_key", { path: file.path });
      item.proxyPath = await window.__QV__.invoke("proxy_lookup", { key, height: PROXY_HEIGHT });
    } catch (error) {
      log(`probe_media ${file.name}: ${errorText(error)}`, "error");
    }
    changed();
  }
}

async function makeProxy(item: MediaItem): Promise<void> {
  const key = await window.__QV__.invoke("proxy_key", { path: item.path });
  const progress = { key, percent: 0, etaSec: 0 };
  building.set(item.path, progress);
  changed();
  const stop = window.__QV__.listen("proxy://progress", ({ payload }) => {
    if (payload.key !== key) return;
    progress.percent = payload.percent;
    progress.etaSec = payload.etaSec;
    changed();
  });
  try {
    const result = await window.__QV__.invoke("make_proxy", {
      key,
      path: item.path,
      totalSec: item.durationSec ?? 0,
      height: PROXY_HEIGHT,
    });
    if (result.canceled) {
      log(`proxy of ${item.name} canceled`);
    } else {
      item.proxyPath = result.path;
    }
  } catch (error) {
    log(`make_proxy ${item.name}: ${errorText(error)}`, "error");
  } finally {
    stop();
    building.delete(item.path);
    changed();
  }
}

function preview(item: MediaItem): void {
  const player = byId<HTMLVideoElement>("preview");
  player.src = window.__QV__.mediaUrl(item.proxyPath ?? item.path);
  player.dataset.path = item.proxyPath ?? item.path;
  player.play().catch((error) => log(`preview ${item.name}: ${errorText(error)}`, "error"));
}

function describe(item: MediaItem): string {
  if (item.durationSec === null && !item.hasVideo) return "probing…";
  const parts = [seconds(item.durationSec)];
  if (item.hasVideo) parts.push("picture");
  parts.push(item.audioStreams === 1 ? "1 audio stream" : `${item.audioStreams} audio streams`);
  return parts.join(" · ");
}

function row(item: MediaItem): HTMLLIElement {
  const progress = building.get(item.path);
  const state = progress ? "building" : item.proxyPath ? "ready" : "none";
  const li = make("li", {}, make("strong", { textContent: item.name }), " ", make("span", { className: "probe", textContent: describe(item) }));
  li.dataset.path = item.path;
  li.dataset.proxy = state;

  const show = make("button", { type: "button", className: "preview", textContent: "Preview" });
  show.addEventListener("click", () => preview(item));
  const add = make("button", { type: "button", className: "add", textContent: "Add to timeline" });
  add.disabled = item.durationSec === null || !item.hasVideo;
  add.addEventListener("click", () => {
    current().clips.push(clipFor(item));
    changed();
  });
  li.append(" ", show, add);

  if (progress) {
    const cancel = make("button", { type: "button", className: "proxy-cancel", textContent: "Stop proxy" });
    cancel.addEventListener("click", () => {
      window.__QV__.invoke("cancel_proxy", { key: progress.key }).catch((error) => log(`cancel_proxy: ${errorText(error)}`, "error"));
    });
    const eta = progress.etaSec > 0 ? ` about ${Math.ceil(progress.etaSec)} s left` : "";
    li.append(make("progress", { className: "proxy-progress", max: 100, value: progress.percent }), eta, cancel);
  } else if (item.proxyPath) {
    li.append(make("span", { className: "proxy-state", textContent: "proxy ready" }));
  } else {
    const build = make("button", { type: "button", className: "proxy", textContent: "Make proxy" });
    build.disabled = !item.hasVideo;
    build.addEventListener("click", () => {
      makeProxy(item).catch((error) => log(`proxy_key: ${errorText(error)}`, "error"));
    });
    li.append(build);
  }
  return li;
}

export function renderBin(): void {
  byId("bin").replaceChildren(...current().media.map(row));
}

export function setUpBin(): void {
  byId("pick").addEventListener("click", async () => {
    try {
      await addFiles(await window.__QV__.invoke("pick_media"));
    } catch (error) {
      log(`pick_media: ${errorText(error)}`, "error");
    }
  });
}
