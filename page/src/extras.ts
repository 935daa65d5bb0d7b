// The rest of what the shell keeps for the page: the project document, recordings from
// the microphone, a secret in the keyring, and the update check's answer.
import { emptyProject, type Project } from "./edit";
import { byId, errorText, log, make } from "./shell";
import { changed, current, replace } from "./store";

const RECORD_MS = 3000;

function state(id: string, text: string): void {
  byId(id).textContent = text;
}

// A document from an older or foreign page is taken only if it has the shape this one
// writes.
function parseProject(json: string): Project | null {
  const value: unknown = JSON.parse(json);
  if (typeof value !== "object" || value === null) return null;
  const candidate = value as Partial<Project>;
  if (candidate.version !== 1 || !Array.isArray(candidate.clips) || !Array.isArray(candidate.media)) return null;
  return { ...emptyProject(), ...candidate } as Project;
}

async function saveProject(): Promise<void> {
  await window.__QV__.invoke("project_save", { json: JSON.stringify(current()) });
  state("project-state", "Saved.");
}

async function loadProject(): Promise<void> {
  const json = await window.__QV__.invoke("project_load");
  if (json === null) return state("project-state", "No saved project.");
  const project = parseProject(json);
  if (!project) return state("project-state", "The saved project is not one this page wrote.");
  replace(project);
  state("project-state", `Loaded ${project.clips.length} clip(s).`);
}

function extension(mimeType: string): string {
  if (mimeType.includes("ogg")) return "ogg";
  if (mimeType.includes("mp4")) return "m4a";
  return "webm";
}

async function record(): Promise<void> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const recorder = new MediaRecorder(stream);
  const chunks: Blob[] = [];
  recorder.addEventListener("dataavailable", (e) => chunks.push(e.data));
  const stopped = new Promise((resolve) => recorder.addEventListener("stop", resolve, { once: true }));
  recorder.start();
  await new Promise((resolve) => setTimeout(resolve, RECORD_MS));
  recorder.stop();
  await stopped;
  stream.getTracks().forEach((track) => track.stop());
  const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
  const path = await window.__QV__.invoke("save_recording", { bytes: Array.from(bytes), ext: extension(recorder.mimeType) });
  current().recordings.push(path);
  changed();
}

// Recordings are files: one moved or deleted outside the app shows as missing.
export async function renderRecordings(): Promise<void> {
  const paths = current().recordings;
  const present = paths.length ? await window.__QV__.invoke("paths_exist", { paths }) : [];
  byId("recordings").replaceChildren(
    ...paths.map((path, i) =>
      present[i]
        ? make("li", {}, path, " ", make("audio", { controls: true, src: window.__QV__.mediaUrl(path) }))
        : make("li", { className: "missing" }, `${path} (missing)`),
    ),
  );
}

async function storeSecret(): Promise<void> {
  const key = byId<HTMLInputElement>("secret-key").value;
  await window.__QV__.invoke("secure_set", { key, value: byId<HTMLInputElement>("secret-value").value });
  state("secret-state", "Stored.");
}

async function readSecret(): Promise<void> {
  const value = await window.__QV__.invoke("secure_get", { key: byId<HTMLInputElement>("secret-key").value });
  state("secret-state", value === null ? "Nothing stored under this key." : `Read back ${value.length} characters: ${value}`);
}

async function checkForUpdates(): Promise<void> {
  state("update-state", "Checking…");
  const info = await window.__QV__.invoke("update_check");
  state("update-state", info === null ? "QV Studio is up to date." : `Version ${info.version} is available (this is ${info.currentVersion}).`);
}

// Each button runs its command; a rejection is shown beside it and in the log.
function button(id: string, stateId: string, command: string, action: () => Promise<void>): void {
  byId(id).addEventListener("click", () => {
    action().catch((error) => {
      state(stateId, errorText(error));
      log(`${command}: ${errorText(error)}`, "error");
    });
  });
}

export function setUpExtras(): void {
  button("project-save", "project-state", "project_save", saveProject);
  button("project-load", "project-state", "project_load", loadProject);
  button("record", "project-state", "save_recording", record);
  button("secret-save", "secret-state", "secure_set", storeSecret);
  button("secret-read", "secret-state", "secure_get", readSecret);
  button("update-check", "update-state", "update_check", checkForUpdates);
}
