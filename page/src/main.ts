// The reference studio page: every part of the shell's page API, used as a page would.
import "./style.css";
import { addFiles, renderBin, setUpBin } from "./bin";
import { renderExportSettings, setUpExport } from "./exporting";
import { renderRecordings, setUpExtras } from "./extras";
import { byId, errorText, log } from "./shell";
import { onChange } from "./store";
import { renderTimeline, setUpTimeline } from "./timeline";

function start(): void {
  // Outside the shell (a plain browser) there is no API: say where the page runs.
  if (typeof window.__QV__ !== "object") {
    byId("notice").hidden = false;
    document.body.dataset.ready = "no-shell";
    return;
  }
  setUpBin();
  setUpTimeline();
  setUpExport();
  setUpExtras();
  onChange(renderBin);
  onChange(renderTimeline);
  onChange(renderExportSettings);
  onChange(() => {
    renderRecordings().catch((error) => log(`paths_exist: ${errorText(error)}`, "error"));
  });
  window.__QV__
    .invoke("opened_media")
    .then(addFiles)
    .catch((error) => log(`opened_media: ${errorText(error)}`, "error"))
    .finally(() => {
      document.body.dataset.ready = "yes";
    });
}

start();
