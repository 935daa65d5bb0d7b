// The dialog commands' dialogs as GtkFileChooserNative (a portal where one runs, GTK's
// own chooser otherwise). The commands call from pool threads; the dialogs live on the UI
// thread, so each call is handed over there and its caller waits for the answer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace qv {

class GtkDialogs : public Dialogs {
 public:
  GtkDialogs() = default;
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  std::optional<std::string> save_file(std::string_view suggested_name) override;
  std::optional<std::vector<DialogItem>> open_files(const FileFilter& filter) override;

  // Closes the open dialogs and answers their callers as dismissed; later calls are
  // answered at once. Called on the UI thread when the window goes.
  void close_all();
  // The window dialogs sit on, modal; none once it has gone. UI thread only.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

 public:
  struct Pending;
  using Answer = std::optional<std::vector<DialogItem>>;

 private:
  // Runs `open` on the UI thread; it shows a dialog and arranges for finish() to be called.
  Answer run(std::function<void(std::shared_ptr<Pending>)> open);

  GtkWindow* parent_ = nullptr;  // UI thread only
  std::mutex mutex_;
  bool closed_ = false;
  std::map<Pending*, std::shared_ptr<Pending>> pending_;
};

}  // namespace qv
