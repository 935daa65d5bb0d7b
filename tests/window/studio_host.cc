// The desktop window as the tests and benchmarks drive it: the real front end over a
// stand-in studio origin (the first argument), remote-controlled through standard input.
//
//   qv_studio_host [--dev] ORIGIN [FILE...]
// --dev: the window in development mode, with ORIGIN as its development server; FILEs:
// the media the app was opened with.
//
// Requests, one per line: "<id> <verb> <argument>"; answers "<id> ok <text>" or
// "<id> err <text>". Verbs: eval (an async function body run in the page's world; the
// answer is a string result as it is, any other as JSON), eval_in WORLD BODY (the same in
// a named script world), dialog (see handle_dialog),
// snapshot PATH, click X Y, key ACCELERATOR (a key pressed as GTK names it: "F5",
// "<Control>r"), resize W H, size, xid (the X window's id), uri, can_go_back,
// back, load URI, close. Unprompted lines start with "@": "@ load committed URI",
// "@ opened URI" (a link sent to the default application), "@ painted MS" (the first
// page's first frame after start).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "app/run.h"
#include "window/studio_window.h"

namespace {

const auto kStart = std::chrono::steady_clock::now();
GtkWindow* g_window = nullptr;
WebKitWebView* g_view = nullptr;
bool g_painted = false;

double elapsed_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart)
      .count();
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

struct Request {
  std::string id;
};

void answer(const std::string& id, bool ok, const std::string& text) {
  say(id + (ok ? " ok " : " err ") + one_line(text));
}

void on_eval(GObject* view, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    answer(request->id, false, error != nullptr ? error->message : "no result");
    if (error != nullptr) g_error_free(error);
  } else {
    // Strings come back as they are: the driver has the page stringify its results, so
    // that keys keep the page's order.
    char* text = jsc_value_is_string(value)      ? jsc_value_to_string(value)
                 : jsc_value_is_undefined(value) ? nullptr
                                                 : jsc_value_to_json(value, 0);
    answer(request->id, true, text != nullptr ? text : "null");
    g_free(text);
    g_object_unref(value);
  }
  delete request;
}

// The open file dialog (GTK's own chooser, as no portal is in use), or none.
GtkFileChooser* open_dialog() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data))) {
      found = GTK_FILE_CHOOSER(at->data);
    }
  }
  g_list_free(windows);
  return found;
}

// "dialog inspect" → "action|current name|single or multiple|filter name";
// "dialog select PATH[<tab>PATH...]", "dialog selected", "dialog accept", "dialog cancel".
void handle_dialog(const std::string& id, const std::string& arg) {
  GtkFileChooser* chooser = open_dialog();
  if (chooser == nullptr) return answer(id, false, "no dialog is open");
  if (arg == "inspect") {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    char* name = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE
                     ? gtk_file_chooser_get_current_name(chooser)
                     : nullptr;
    std::string text =
        std::string(gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE ? "save"
                                                                                         : "open") +
        "|" + (name != nullptr ? name : "") + "|" +
        (gtk_file_chooser_get_select_multiple(chooser) ? "multiple" : "single") + "|" +
        (filter != nullptr && gtk_file_filter_get_name(filter) ? gtk_file_filter_get_name(filter)
                                                               : "");
    g_free(name);
    return answer(id, true, text);
  }
  if (arg == "cancel") {
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    return answer(id, true, "");
  }
  if (arg.starts_with("select ")) {
    // Selecting takes effect once the chooser has loaded the folder: poll "selected".
    std::string paths = arg.substr(7);
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      char* folder = g_path_get_dirname(paths.c_str());
      char* name = g_path_get_basename(paths.c_str());
      gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_unselect_all(chooser);
      std::size_t start = 0;
      while (start <= paths.size()) {
        std::size_t end = paths.find('\t', start);
        if (end == std::string::npos) end = paths.size();
        gtk_file_chooser_select_filename(chooser, paths.substr(start, end - start).c_str());
        start = end + 1;
      }
    }
    return answer(id, true, "");
  }
  if (arg == "selected") {
    std::string text;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* at = names; at != nullptr; at = at->next) {
      text += (text.empty() ? "" : "\t") + std::string(static_cast<char*>(at->data));
    }
    g_slist_free_full(names, g_free);
    return answer(id, true, text);
  }
  if (arg == "accept") {
    // Saving over a file asks first; the user says "Replace" (GTK asks in a nested loop
    // that would hold this request's answer).
    g_signal_connect(chooser, "confirm-overwrite", G_CALLBACK(+[](GtkFileChooser*, gpointer) {
                       return GTK_FILE_CHOOSER_CONFIRMATION_ACCEPT_FILENAME;
                     }),
                     nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return answer(id, true, "");
  }
  answer(id, false, "unknown dialog request");
}

void handle(const std::string& line) {
  const auto first = line.find(' ');
  const std::string id = line.substr(0, first);
  const std::string rest = first == std::string::npos ? "" : line.substr(first + 1);
  const auto second = rest.find(' ');
  const std::string verb = rest.substr(0, second);
  const std::string arg = second == std::string::npos ? "" : rest.substr(second + 1);
  if (verb == "eval") {
    webkit_web_view_call_async_javascript_function(g_view, arg.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_eval, new Request{id});
  } else if (verb == "eval_in") {
    // In a named script world: what a script there (the bridge's own world) could do.
    const std::string world = arg.substr(0, arg.find(' '));
    const std::string body = arg.substr(std::min(arg.size(), world.size() + 1));
    webkit_web_view_call_async_javascript_function(g_view, body.c_str(), -1, nullptr, world.c_str(),
                                                   nullptr, nullptr, on_eval, new Request{id});
  } else if (verb == "snapshot") {
    struct Shot {
      std::string id, path;
    };
    webkit_web_view_get_snapshot(
        g_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* shot = static_cast<Shot*>(data);
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (surface == nullptr) {
            answer(shot->id, false, error != nullptr ? error->message : "no snapshot");
          } else {
            bool ok =
                cairo_surface_write_to_png(surface, shot->path.c_str()) == CAIRO_STATUS_SUCCESS;
            answer(shot->id, ok, shot->path);
            cairo_surface_destroy(surface);
          }
          if (error != nullptr) g_error_free(error);
          delete shot;
        },
        new Shot{id, arg});
  } else if (verb == "resize") {
    int w = 0, h = 0;
    std::sscanf(arg.c_str(), "%d %d", &w, &h);
    gtk_window_resize(g_window, w, h);
    answer(id, true, "");
  } else if (verb == "click") {
    // A pointer click delivered as GTK delivers the user's, so the page counts it as a
    // gesture of the user.
    int x = 0, y = 0;
    std::sscanf(arg.c_str(), "%d %d", &x, &y);
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(g_view));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.send_event = FALSE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    answer(id, true, "");
  } else if (verb == "key") {
    if (g_window == nullptr) return answer(id, false, "no window");
    // A key pressed and let go as GTK delivers the user's, to the window with the focus.
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(arg.c_str(), &keyval, &mods);
    if (keyval == 0) return answer(id, false, "unknown key " + arg);
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    const guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(g_window))));
      event->key.send_event = FALSE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.state = mods;
      event->key.keyval = keyval;
      event->key.hardware_keycode = code;
      gdk_event_set_device(event, keyboard);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    answer(id, true, "");
  } else if (verb == "dialog") {
    handle_dialog(id, arg);
  } else if (verb == "size") {
    GtkAllocation view{};
    gtk_widget_get_allocation(GTK_WIDGET(g_view), &view);
    answer(id, true, std::to_string(view.width) + " " + std::to_string(view.height));
  } else if (verb == "xid") {
    GdkWindow* window = g_window != nullptr ? gtk_widget_get_window(GTK_WIDGET(g_window)) : nullptr;
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return answer(id, false, "no X window");
    answer(id, true, std::to_string(gdk_x11_window_get_xid(window)));
  } else if (verb == "uri") {
    const char* uri = webkit_web_view_get_uri(g_view);
    answer(id, true, uri != nullptr ? uri : "");
  } else if (verb == "can_go_back") {
    answer(id, true, webkit_web_view_can_go_back(g_view) ? "true" : "false");
  } else if (verb == "back") {
    webkit_web_view_go_back(g_view);
    answer(id, true, "");
  } else if (verb == "load") {
    webkit_web_view_load_uri(g_view, arg.c_str());
    answer(id, true, "");
  } else if (verb == "close") {
    answer(id, true, "");
    if (GtkWindow* window = std::exchange(g_window, nullptr)) gtk_window_close(window);
  } else {
    answer(id, false, "unknown verb " + verb);
  }
}

void watch_stdin() {
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
        char* line = nullptr;
        gsize length = 0;
        GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL && line != nullptr) {
          std::string text(line, length);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          g_free(line);
          if (!text.empty()) handle(text);
          return G_SOURCE_CONTINUE;
        }
        g_free(line);
        if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
        // The driver went away: close the window like a user would.
        if (GtkWindow* window = std::exchange(g_window, nullptr)) gtk_window_close(window);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static const char* kNames[] = {"started", "redirected", "committed", "finished"};
  const char* uri = webkit_web_view_get_uri(view);
  say(std::string("@ load ") + kNames[event] + " " + (uri != nullptr ? uri : "") + " " +
      std::to_string(elapsed_ms()));
  if (event != WEBKIT_LOAD_FINISHED || g_painted) return;
  g_painted = true;
  // Two animation frames after the first load: the page has been drawn.
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1,
      nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        say("@ painted " + std::to_string(elapsed_ms()));
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  const bool dev = argc > 1 && std::string(argv[1]) == "--dev";
  if (dev) ++next;
  if (argc <= next) {
    std::fprintf(stderr, "usage: qv_studio_host [--dev] ORIGIN [FILE...]\n");
    return 2;
  }
  qv::WindowConfig config{argv[next], dev};
  if (dev) config.dev_server_origin = argv[next];
  qv::AppConfig app_config;
  for (int i = next + 1; i < argc; ++i) app_config.opened_files.emplace_back(argv[i]);
  qv::WindowHooks hooks;
  hooks.created = [](GtkWindow* window, WebKitWebView* view) {
    g_window = window;
    g_view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    // A stand-in studio on https has a self-signed certificate; the tests' microphone is
    // WebKit's mock device.
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)),
        WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                    gpointer) -> gboolean {
                       say(std::string("@ failed ") + uri + " " + error->message);
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer) { say("@ terminated " + std::to_string(reason)); }),
                     nullptr);
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer) { g_window = nullptr; }), nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                                TRUE);
    watch_stdin();
    say("@ ready " + std::to_string(elapsed_ms()));
  };
  hooks.open_external = [](const std::string& uri) { say("@ opened " + uri); };
  return qv::run([&](qv::Application& app) { return qv::serve_window(app, config, hooks); },
                 std::move(app_config));
}
