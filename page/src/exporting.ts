// Export: a save dialog, the manifest's warnings, then the render with a progress bar, an
// estimate of the time left, and a cancel button.
import { toManifest } from "./edit";
import { byId, errorText, log, make } from "./shell";
import { current } from "./store";

type State = "idle" | "checking" | "exporting" | "done" | "canceled" | "failed";

function show(state: State, text: string): void {
  const line = byId("export-state");
  line.dataset.state = state;
  line.textContent = text;
  const running = state === "checking" || state === "exporting";
  byId<HTMLButtonElement>("export-start").disabled = running;
  byId<HTMLButtonElement>("export-cancel").disabled = state !== "exporting";
}

// The time left from the pace so far.
function eta(startedAt: number, percent: number): string {
  if (percent <= 0 || percent >= 100) return "";
  const elapsed = (performance.now() - startedAt) / 1000;
  return `about ${Math.ceil((elapsed * (100 - percent)) / percent)} s left`;
}

async function exportEdit(): Promise<void> {
  const project = current();
  if (project.clips.length === 0) {
    log("export: the timeline is empty", "error");
    return;
  }
  const path = await window.__QV__.invoke("pick_export_path", { defaultName: "edit.mp4" });
  if (path === null) return;
  const manifest = toManifest(project, path);

  show("checking", "Checking the edit…");
  const warnings = await window.__QV__.invoke("check_manifest", { manifest });
  byId("warnings").replaceChildren(
    ...warnings.map((w) => make("li", { className: "warning" }, make("code", { textContent: w.path }), ` ${w.message}`)),
  );

  const bar = byId<HTMLProgressElement>("export-progress");
  const left = byId("export-eta");
  bar.value = 0;
  left.textContent = "";
  const startedAt = performance.now();
  show("exporting", `Exporting to ${path}…`);
  const stop = window.__QV__.listen("export://progress", ({ payload }) => {
    bar.value = payload.percent;
    left.textContent = eta(startedAt, payload.percent);
  });
  try {
    const result = await window.__QV__.invoke("export_render", { manifest });
    if (result.canceled) {
      show("canceled", "Export canceled.");
    } else {
      bar.value = 100;
      show("done", `Exported to ${result.outputPath}`);
    }
  } catch (error) {
    show("failed", `Export failed: ${errorText(error)}`);
  } finally {
    stop();
    left.textContent = "";
  }
}

export function setUpExport(): void {
  show("idle", "Not exported yet.");
  byId("export-start").addEventListener("click", () => {
    exportEdit().catch((error) => {
      show("failed", `Export failed: ${errorText(error)}`);
    });
  });
  byId("export-cancel").addEventListener("click", () => {
    window.__QV__.invoke("cancel_export").catch((error) => log(`cancel_export: ${errorText(error)}`, "error"));
  });
  const size = byId<HTMLSelectElement>("size");
  const fps = byId<HTMLSelectElement>("fps");
  size.addEventListener("change", () => (current().size = size.value));
  fps.addEventListener("change", () => (current().fps = Number(fps.value)));
}

export function renderExportSettings(): void {
  byId<HTMLSelectElement>("size").value = current().size;
  byId<HTMLSelectElement>("fps").value = String(current().fps);
}
