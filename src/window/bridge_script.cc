/*
 * Builds the scripts and messages that join page code to the native handler. invoke() in the page
 * raises an event, the isolated script posts it to the handler, and the answer returns as an event
 * with the same id; native events enter through __qvDeliver and go on to the listeners. Both
 * scripts must be built with the same channel, because their event names contain it.
 */
#include "window/bridge_script.h"

#include "app/events.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace qv {
namespace {

// The result brings its own quotes and escapes, so the placeholders in the templates stand
// unquoted.
std::string js_string(std::string_view text) {
  JsonWriter w;
  w.string(text);
  return w.take();
}

// Runs at document start in every top frame of the trusted origin (the allow list keeps
// it out of others); the first lines keep it inert anywhere else, about:blank included.
constexpr std::string_view kIsolated = R"JS((() => {
  const ORIGIN = __ORIGIN__;
  const CHANNEL = __CHANNEL__;
  if (location.origin !== ORIGIN || window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  if (!handler) return;
  const reply = (detail) => document.dispatchEvent(new CustomEvent("qv-reply-" + CHANNEL, { detail }));
  document.addEventListener("qv-invoke-" + CHANNEL, (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const first = detail.indexOf("\n");
    const second = detail.indexOf("\n", first + 1);
    if (first < 0 || second < 0) return;
    const id = detail.slice(0, first);
    let command;
    try { command = JSON.parse(detail.slice(first + 1, second)); } catch (_) { return; }
    handler.postMessage([location.origin, String(command), detail.slice(second + 1)]).then(
      (answer) => reply(id + "\n" + answer),
      (error) => reply(id + "\n" + JSON.stringify({ err: String((error && error.message) || error) })));
  });
  globalThis.__qvDeliver = (envelope) =>
    document.dispatchEvent(new CustomEvent("qv-event-" + CHANNEL, { detail: envelope }));
})();
)JS";

// A call travels as id, command and arguments, split by newlines: 1, "open", {}. JSON escapes
// newlines inside strings, so the first two are the separators. A reply removes its call from
// `pending` before settling it, so a second reply with that id is ignored. Events go to a copy of
// the listener set, so a handler may unlisten while it runs, and the `entry` wrapper keeps two
// registrations of one function apart.
constexpr std::string_view kPageApi = R"JS((() => {
  const ORIGIN = __ORIGIN__;
  const MEDIA_BASE = __MEDIA_BASE__;
  const CHANNEL = __CHANNEL__;
  if (location.origin !== ORIGIN || window !== window.top || window.__QV__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  document.addEventListener("qv-reply-" + CHANNEL, (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const cut = detail.indexOf("\n");
    const id = Number(detail.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let answer;
    try { answer = JSON.parse(detail.slice(cut + 1)); } catch (error) { call.reject(String(error)); return; }
    if (answer && "ok" in answer) call.resolve(answer.ok);
    else call.reject(answer && typeof answer.err === "string" ? answer.err : "malformed reply");
  });
  document.addEventListener("qv-event-" + CHANNEL, (event) => {
    if (typeof event.detail !== "string") return;
    const message = JSON.parse(event.detail);
    for (const handler of [...(listeners.get(message.event) || [])]) {
      try { handler(message); } catch (error) { console.error(error); }
    }
  });
  const api = {
    invoke(command, args = {}) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        let json;
        try { json = JSON.stringify(args === undefined ? {} : args); } catch (error) { reject(String(error)); return; }
        pending.set(id, { resolve, reject });
        document.dispatchEvent(new CustomEvent("qv-invoke-" + CHANNEL,
          { detail: id + "\n" + JSON.stringify(String(command)) + "\n" + json }));
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (message) => handler(message);
      listeners.get(event).add(entry);
      return () => { const set = listeners.get(event); if (set) set.delete(entry); };
    },
    mediaUrl(path) {
      return MEDIA_BASE + String(path).replace(/^\/+/, "").split("/").map(encodeURIComponent).join("/");
    },
  };
  Object.defineProperty(window, "__QV__", { value: Object.freeze(api) });
})();
)JS";

}  // namespace

std::string isolated_bridge_script(std::string_view trusted_origin, std::string_view channel) {
  // The origin must equal location.origin exactly, with no trailing slash, or the script returns
  // at its first test and forwards nothing.
  std::string script = replace_all(std::string(kIsolated), "__ORIGIN__", js_string(trusted_origin));
  return replace_all(std::move(script), "__CHANNEL__", js_string(channel));
}

std::string page_api_script(std::string_view trusted_origin, std::string_view media_base_url,
                            std::string_view channel) {
  std::string script = replace_all(std::string(kPageApi), "__ORIGIN__", js_string(trusted_origin));
  script = replace_all(std::move(script), "__CHANNEL__", js_string(channel));
  // The base has to end in its own slash, as mediaUrl() strips leading slashes and adds none: "/a
  // b/c.mp4" is appended as "a%20b/c.mp4".
  return replace_all(std::move(script), "__MEDIA_BASE__", js_string(media_base_url));
}

std::string reply_envelope(const Reply& reply) {
  // A successful reply is inserted as it is and so must already be JSON, while the error is plain
  // text and gets quoted: [1] gives {"ok":[1]}, busy gives {"err":"busy"}.
  if (reply) return "{\"ok\":" + *reply + "}";
  return "{\"err\":" + js_string(reply.error()) + "}";
}

std::string event_delivery_script(std::string_view event, const std::string& payload_json) {
  // The guard makes this a no-op where the isolated script returned early and defined nothing. The
  // envelope is quoted once more because the page's listener accepts only a string, which it
  // parses itself.
  return "globalThis.__qvDeliver && globalThis.__qvDeliver(" +
         js_string(event_envelope(event, payload_json)) + ");";
}

}  // namespace qv
