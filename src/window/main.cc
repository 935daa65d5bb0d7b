// qv-studio: the desktop app.
#include "run.h"
#include "window/studio_window.h"

int main() {
  return qv::run([](qv::Application& app) { return qv::serve_window(app, qv::default_window_config()); });
}
