// What the window trusts and where it starts: the studio origin (a build setting), the
// development mode, the start page and the content security policy of local pages.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The scheme of the application-local pages (the boot page).
inline constexpr std::string_view kAppScheme = "qv-app";

inline constexpr std::string_view kDevServerOrigin = "http://localhost:3003";

struct WindowConfig {
  // The https origin of the studio application, e.g. "https://studio.quorvane.com".
  std::string studio_origin;
  // The page comes from the development server, which alone may call commands; the boot
  // page waits for it, and F5 and Ctrl+R reload.
  bool dev_mode = false;
  // The development server. The app always uses the default; tests serve the page on a
  // port of their own so that runs side by side never meet.
  std::string dev_server_origin = std::string(kDevServerOrigin);
};

// The build's settings.
WindowConfig default_window_config();

// The one origin whose top frame reaches commands, events and local media.
std::string trusted_origin(const WindowConfig& config);
// "qv-app://localhost/index.html": the boot page, which opens the trusted origin's
// dashboard once it answers, in development mode too.
std::string start_url();

// scheme://host[:port] of an http(s) URI, lower-cased, default port dropped; empty for
// any other URI (the boot page, about:blank, data:), which is never trusted.
std::string origin_of(std::string_view uri);

// The allow-list pattern of the origin's pages for user scripts: "scheme://host/*" (the
// patterns carry no port).
std::string user_script_pattern(std::string_view origin);

// The policy served with local pages. `media_origin` is the loopback media server,
// `style_nonce` admits the page's one inline style element.
std::string content_security_policy(const WindowConfig& config, std::string_view media_origin,
                                    std::string_view style_nonce);

// The native gate of the bridge: a message is served only when the page committed in the
// main view is of the trusted origin and the origin the message names agrees.
bool bridge_accepts(std::string_view committed_origin, std::string_view message_origin,
                    std::string_view trusted);

}  // namespace qv
