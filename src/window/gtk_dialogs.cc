/*
 * Shows native file dialogs for callers on other threads, which block until there is an answer.
 * run() registers a Pending, posts the function that builds the dialog to the UI thread, and waits
 * on a future that the response handler or close_all() fulfils through finish(). The map and the
 * closed flag are guarded by mutex_; the state inside a Pending relies on the UI thread instead.
 */
#include "window/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <future>

#include "window/ui_thread.h"

namespace qv {

struct GtkDialogs::Pending {
  GtkFileChooserNative* dialog = nullptr;
  std::promise<Answer> answer;
  bool answered = false;

  // UI thread only.
  void finish(Answer value) {
    // A promise throws on a second value, so the first of the response and close_all() wins and
    // the other does nothing.
    if (answered) return;
    answered = true;
    answer.set_value(std::move(value));
  }
};

namespace {

std::vector<DialogItem> chosen_items(GtkFileChooser* chooser) {
  std::vector<DialogItem> items;
  // We own the list and a reference to each file in it; both are released together at the end.
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* at = files; at != nullptr; at = at->next) {
    GFile* file = G_FILE(at->data);
    // A file without a local path is passed on as a URI with the flag set; one that has neither is
    // left out.
    if (char* path = g_file_get_path(file)) {
      items.push_back({path, false});
      g_free(path);
    } else if (char* uri = g_file_get_uri(file)) {
      items.push_back({uri, true});
      g_free(uri);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return items;
}

// The pattern for one extension in any letter case, as the user's files may be named.
std::string any_case_glob(std::string_view extension) {
  std::string glob = "*.";
  for (char c : extension) {
    // "mp4" becomes "*.[mM][pP]4": a letter turns into a set of its two cases, other characters
    // are copied.
    if (g_ascii_isalpha(c)) {
      glob += '[';
      glob += g_ascii_tolower(c);
      glob += g_ascii_toupper(c);
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

}  // namespace

GtkDialogs::Answer GtkDialogs::run(std::function<void(std::shared_ptr<Pending>)> open) {
  // Waiting here on the UI thread would wait for ourselves.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  auto pending = std::make_shared<Pending>();
  auto future = pending->answer.get_future();
  {
    // Testing the flag and registering happen under one lock, so close_all() either finds this
    // call in the map or makes it return here. Apart, a call could slip in between and wait with
    // nobody left to end it.
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    pending_[pending.get()] = pending;
  }
  post_to_ui([open = std::move(open), pending] {
    // close_all() may have ended the call before this ran; a dialog opened now would have no one
    // waiting for it.
    if (!pending->answered) open(pending);
  });
  // The mutex is free during the wait, so that other calls and close_all() can take it.
  Answer answer = future.get();
  std::lock_guard lock(mutex_);
  pending_.erase(pending.get());
  return answer;
}

namespace {

// Connects the dialog's response to the pending call and shows it.
void show(GtkFileChooserNative* dialog, std::shared_ptr<GtkDialogs::Pending> pending,
          std::function<GtkDialogs::Answer(GtkFileChooser*)> read);

}  // namespace

std::optional<std::string> GtkDialogs::save_file(std::string_view suggested_name) {
  // The view need not end in a NUL, which GTK expects, hence the copy.
  std::string name(suggested_name);
  Answer answer = run([this, name](std::shared_ptr<Pending> pending) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    show(dialog, std::move(pending), [](GtkFileChooser* chooser) -> Answer {
      char* path = gtk_file_chooser_get_filename(chooser);
      if (path == nullptr) return std::nullopt;
      std::vector<DialogItem> items{{path, false}};
      g_free(path);
      return items;
    });
  });
  if (!answer || answer->empty()) return std::nullopt;
  return std::move(answer->front().value);
}

std::optional<std::vector<DialogItem>> GtkDialogs::open_files(const FileFilter& filter) {
  std::string name(filter.name);
  std::vector<std::string> globs;
  for (auto extension : filter.extensions) globs.push_back(any_case_glob(extension));
  return run([this, name, globs](std::shared_ptr<Pending> pending) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    GtkFileFilter* media = gtk_file_filter_new();
    gtk_file_filter_set_name(media, name.c_str());
    for (const auto& glob : globs) gtk_file_filter_add_pattern(media, glob.c_str());
    gtk_file_chooser_add_filter(chooser, media);  // takes the floating reference
    show(dialog, std::move(pending),
         [](GtkFileChooser* chooser) -> Answer { return chosen_items(chooser); });
  });
}

void GtkDialogs::close_all() {
  std::map<Pending*, std::shared_ptr<Pending>> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The copy keeps each Pending alive and lets the lock go before finish() wakes the waiting
    // threads, which need the mutex to erase their entries.
    open = pending_;
  }
  for (auto& [raw, pending] : open) {
    // Destroyed, not just hidden: a dialog on the main window belongs to the application
    // and would keep it running.
    if (pending->dialog != nullptr) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pending->dialog));
    // Also needed without a dialog, when the posted function has not run yet: this is what
    // releases the waiting caller.
    pending->finish(std::nullopt);
  }
}

namespace {

struct ResponseHandler {
  std::shared_ptr<GtkDialogs::Pending> pending;
  std::function<GtkDialogs::Answer(GtkFileChooser*)> read;
};

void show(GtkFileChooserNative* dialog, std::shared_ptr<GtkDialogs::Pending> pending,
          std::function<GtkDialogs::Answer(GtkFileChooser*)> read) {
  // Set before `pending` is moved into the handler below, and needed by close_all() to destroy an
  // open dialog.
  pending->dialog = dialog;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto* handler = static_cast<ResponseHandler*>(data);
        GtkDialogs::Answer answer;
        // Any other response leaves the answer empty, which callers see as cancelled.
        if (response == GTK_RESPONSE_ACCEPT) answer = handler->read(GTK_FILE_CHOOSER(native));
        // Cleared before the reference is dropped, so close_all() cannot reach a dialog that is
        // gone. The unref stays last, since destroying the dialog also frees `handler`.
        handler->pending->dialog = nullptr;
        handler->pending->finish(std::move(answer));
        g_object_unref(native);
      }),
      new ResponseHandler{std::move(pending), std::move(read)},
      [](gpointer data, GClosure*) { delete static_cast<ResponseHandler*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

}  // namespace qv
