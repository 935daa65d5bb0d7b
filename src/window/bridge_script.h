// The page side of the bridge, as scripts the window injects into the trusted top frame.
//
// Two scripts: one in an isolated script world, which alone can reach the native message
// handler, and the page API `window.__QV__` in the page's own world. They talk through
// DOM events on `document` whose details are strings and whose names carry a per-launch
// channel token. Frames of other origins cannot dispatch events on the top document;
// same-origin frames, which can, do not know the names; page scripts cannot reach the
// isolated world.
#pragma once

#include <string>
#include <string_view>

#include "bridge/command_table.h"

namespace qv {

inline constexpr char kBridgeWorld[] = "qv-bridge";
inline constexpr char kBridgeHandler[] = "qv";

// The isolated world's script: forwards invocations to the native handler as
// [origin, command, argument JSON] and hands replies and events back to the page.
std::string isolated_bridge_script(std::string_view trusted_origin, std::string_view channel);

// The page API: invoke(command, args) → Promise of the reply (rejected with the error
// text), listen(event, handler) → unlisten function, mediaUrl(path) → a URL a <video>
// or <img> can load the local file from.
std::string page_api_script(std::string_view trusted_origin, std::string_view media_base_url,
                            std::string_view channel);

// What the native side answers a message with: {"ok":<reply JSON>} or {"err":"<text>"}.
std::string reply_envelope(const Reply& reply);

// The call that delivers one event to the page's listeners, run in the isolated world.
std::string event_delivery_script(std::string_view event, const std::string& payload_json);

}  // namespace qv
