// The desktop front end: one GTK window `main` with the web view, the boot page, the
// bridge to the command table, local media for the page, dialogs and external links.
#pragma once

#include <functional>
#include <string>

#include "app/application.h"
#include "window/window_config.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qv {

// Ways in for tests and benchmarks; the shipped app uses none of them.
struct WindowHooks {
  // Called once the window and its web view exist, before the start page loads.
  std::function<void(GtkWindow*, WebKitWebView*)> created;
  // Replaces opening a link in the user's default application.
  std::function<void(const std::string& uri)> open_external;
};

// Serves the application in the window until the window is closed; the exit status. A
// window that cannot start (an untrusted studio origin, no media server) throws
// std::runtime_error with the reason, which run() reports to the user.
int serve_window(Application& app, const WindowConfig& config, const WindowHooks& hooks = {});

}  // namespace qv
