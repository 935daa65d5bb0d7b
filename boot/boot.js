// Checks that the studio can be reached, then hands the window over to its dashboard.
// Paints without the network; says so in its own words when the studio is out of reach.
"use strict";

const APP_ORIGIN = "__QV_STUDIO_ORIGIN__";
const TARGET = APP_ORIGIN + "/dashboard";
const PROBE = APP_ORIGIN + "/api/health";
const PROBE_TIMEOUT_MS = 8000;
const SLOW_NOTICE_MS = 2500;
// In development mode the studio is the page's development server on this machine: the
// window waits for it, asking again every second, instead of offering a retry.
const DEV_MODE = "__QV_DEV_MODE__" === "true";
const DEV_RETRY_MS = 1000;

const TEXT_STARTING = "Starting…";
const TEXT_SLOW = "Still connecting — this can take a moment on a slow network.";
const TEXT_OPENING = "Opening your dashboard…";
const TEXT_OFFLINE =
  "Can't reach Quorvane Studio. Check your connection and try again — " +
  "your projects and media are on this computer and are untouched.";
const TEXT_DEV_WAITING =
  "Waiting for the page's development server at " + APP_ORIGIN +
  " (bash scripts/dev.sh starts it). The page opens as soon as it answers.";

const statusEl = document.getElementById("status");
const retryEl = document.getElementById("retry");
const pulseEl = document.getElementById("pulse");

function setStatus(text) {
  if (statusEl) statusEl.textContent = text;
}

// True when the studio answered at all: the response is opaque (no-cors), and any status
// means the origin is up.
async function reachable() {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  try {
    await fetch(PROBE, { method: "GET", mode: "no-cors", cache: "no-store", signal: controller.signal });
    return true;
  } catch (_) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// `waiting`: asked again in development mode; the waiting text stays rather than flicker.
async function boot(waiting) {
  if (retryEl) {
    retryEl.hidden = true;
    retryEl.disabled = true;
  }
  if (pulseEl) pulseEl.hidden = false;
  if (waiting !== true) setStatus(TEXT_STARTING);

  const slowTimer = setTimeout(() => setStatus(TEXT_SLOW), SLOW_NOTICE_MS);
  const ok = await reachable();
  clearTimeout(slowTimer);

  if (!ok && DEV_MODE) {
    setStatus(TEXT_DEV_WAITING);
    setTimeout(() => boot(true), DEV_RETRY_MS);
    return;
  }
  if (!ok) {
    if (pulseEl) pulseEl.hidden = true;
    setStatus(TEXT_OFFLINE);
    if (retryEl) {
      retryEl.hidden = false;
      retryEl.disabled = false;
      retryEl.focus();
    }
    return;
  }
  setStatus(TEXT_OPENING);
  // A replacement, so that going back never lands on this page again.
  location.replace(TARGET);
}

if (retryEl) retryEl.addEventListener("click", () => boot());
window.addEventListener("online", () => {
  if (retryEl && !retryEl.hidden) boot();
});

boot();
