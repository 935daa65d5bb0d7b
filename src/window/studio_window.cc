#include "window/studio_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/result.h"
#include "base/text.h"
#include "os/glib_ptr.h"
#include "os/install_layout.h"
#include "os/random_hex.h"
#include "window/boot_assets.h"
#include "window/bridge_script.h"
#include "window/gtk_dialogs.h"
#include "window/media_server.h"
#include "window/ui_thread.h"
#include "window/workarounds.h"

namespace qv {
namespace {

constexpr int kWidth = 1280, kHeight = 820, kMinWidth = 960, kMinHeight = 600;

// The bridge's channel and each local page's style nonce.
Result<std::string> token(std::size_t bytes) {
  auto hex = random_hex(bytes);
  if (!hex) return fail("no random token: " + hex.error());
  return hex;
}

// The origin goes into the boot script as a string literal; only plain origin characters
// may, so no setting can change what the script does.
bool plain_origin(std::string_view origin) {
  if (origin.empty()) return false;
  for (char c : origin) {
    if (!(g_ascii_isalnum(c) || c == ':' || c == '/' || c == '.' || c == '-' || c == '[' ||
          c == ']')) {
      return false;
    }
  }
  return true;
}

// The window's icon is in the app's own icon theme folder, which GTK does not search by
// itself beside the executables. Without it the window merely has no icon of its own.
void use_app_icon(const Result<InstallLayout>& layout) {
  if (layout) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), layout->icon_theme_dir.c_str());
  }
  gtk_window_set_default_icon_name(kBundleIdentifier.data());
}

// A page's call waiting for its reply. Its WebKit objects are touched on the UI thread
// only: answer() runs there and lets go of them.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* to, JSCContext* in)
      : reply(webkit_script_message_reply_ref(to)), context(JSC_CONTEXT(g_object_ref(in))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer() {
    if (reply == nullptr) return;
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
  }

  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string envelope;
};

class StudioWindow : public std::enable_shared_from_this<StudioWindow> {
 public:
  // Everything that can fail before the window opens: the trusted origin, the media
  // server and the bridge's channel.
  static Result<std::shared_ptr<StudioWindow>> create(Application& app, WindowConfig config,
                                                      WindowHooks hooks) {
    std::string trusted = trusted_origin(config);
    if (!plain_origin(trusted)) {
      return fail("the studio origin is not an http(s) origin: " + config.studio_origin);
    }
    auto media = MediaServer::start(trusted);
    if (!media) return fail("local media server: " + media.error());
    std::string channel = QV_TRY(token(16));
    return std::shared_ptr<StudioWindow>(new StudioWindow(app, std::move(config), std::move(hooks),
                                                          std::move(trusted), std::move(*media),
                                                          std::move(channel)));
  }

  StudioWindow(const StudioWindow&) = delete;
  StudioWindow& operator=(const StudioWindow&) = delete;

  ~StudioWindow() {
    if (listener_ != 0) app_.events().remove_listener(listener_);
    app_.set_dialogs(nullptr);
  }

  int serve() {
    app_.set_dialogs(dialogs_);
    std::weak_ptr<StudioWindow> weak = weak_from_this();
    listener_ =
        app_.events().add_listener([weak](std::string_view event, const std::string& payload) {
          post_to_ui([weak, script = event_delivery_script(event, payload)] {
            if (auto window = weak.lock()) window->deliver(script);
          });
        });

    // No single-instance lock: every start opens its own window.
    GObjectPtr<GtkApplication> gtk_app(
        gtk_application_new(kBundleIdentifier.data(), G_APPLICATION_NON_UNIQUE));
    g_signal_connect(gtk_app.get(), "activate",
                     G_CALLBACK(+[](GtkApplication* gtk_app, gpointer self) {
                       static_cast<StudioWindow*>(self)->open(gtk_app);
                     }),
                     this);
    int status = g_application_run(G_APPLICATION(gtk_app.get()), 0, nullptr);
    dialogs_->close_all();
    return status;
  }

 private:
  StudioWindow(Application& app, WindowConfig config, WindowHooks hooks, std::string trusted,
               std::unique_ptr<MediaServer> media, std::string channel)
      : app_(app),
        config_(std::move(config)),
        hooks_(std::move(hooks)),
        trusted_(std::move(trusted)),
        channel_(std::move(channel)),
        dialogs_(std::make_shared<GtkDialogs>()),
        media_(std::move(media)) {}

  void open(GtkApplication* gtk_app) {
    if (window_ != nullptr) return;
    GObjectPtr<WebKitWebsiteDataManager> data_manager(website_data_manager());
    context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    webkit_web_context_register_uri_scheme(
        context_.get(), kAppScheme.data(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<StudioWindow*>(self)->serve_local(request);
        },
        this, nullptr);
    workaround::cancel_downloads_that_skip_the_policy(context_.get());
    // Only local pages may load the boot page: a remote page cannot frame or fetch it.
    webkit_security_manager_register_uri_scheme_as_local(
        webkit_web_context_get_security_manager(context_.get()), kAppScheme.data());

    content_.reset(webkit_user_content_manager_new());
    add_bridge_scripts();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_.get(), kBridgeHandler, kBridgeWorld);
    g_signal_connect(content_.get(), "script-message-with-reply-received::qv",
                     G_CALLBACK(+[](WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<StudioWindow*>(self)->on_message(manager, message, reply);
                       return TRUE;
                     }),
                     this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", content_.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, config_.dev_mode);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       static_cast<StudioWindow*>(self)->on_load(view, event);
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                    gpointer self) -> gboolean {
                       return static_cast<StudioWindow*>(self)->on_load_failed(uri, error);
                     }),
                     this);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<StudioWindow*>(self)->decide(decision, type);
                     }),
                     this);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request,
                                    gpointer self) -> gboolean {
                       static_cast<StudioWindow*>(self)->on_permission(request);
                       return TRUE;
                     }),
                     this);

    g_signal_connect(
        view_, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
          static_cast<StudioWindow*>(self)->on_page_gone(reason);
        }),
        this);

    use_app_icon(app_.layout());
    window_ = GTK_WINDOW(gtk_application_window_new(gtk_app));
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_window_set_title(window_, "Quorvane Studio");
    gtk_window_set_default_size(window_, kWidth, kHeight);
    // The minimum applies to the page's area, as the window's inner size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), kMinWidth, kMinHeight);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    if (config_.dev_mode) {
      // Before the view sees the key: a page never gets these keys in development mode.
      g_signal_connect(window_, "key-press-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean {
                         return static_cast<StudioWindow*>(self)->on_dev_key(key);
                       }),
                       this);
    }
    // Replies and events still queued when the window goes must find no view to touch.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* window = static_cast<StudioWindow*>(self);
                       window->view_ = nullptr;
                       window->window_ = nullptr;
                       window->dialogs_->close_all();
                       window->dialogs_->set_parent(nullptr);
                       window->committed_origin_.clear();
                     }),
                     this);
    dialogs_->set_parent(window_);
    if (hooks_.created) hooks_.created(window_, view_);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, start_url().c_str());
  }

  // Cookies and storage of the studio page live under the application's own folders.
  WebKitWebsiteDataManager* website_data_manager() {
    const auto& root = app_.data_dir().root();
    if (!root) return webkit_website_data_manager_new(nullptr);
    const std::string data = (*root / "webview").string();
    const std::string cache =
        (std::filesystem::path(g_get_user_cache_dir()) / kBundleIdentifier / "webview").string();
    return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }

  void add_bridge_scripts() {
    // The allow list keeps the scripts out of other pages; the scripts check the exact
    // origin (port included) themselves.
    const std::string pattern = user_script_pattern(trusted_);
    const char* allow[] = {pattern.c_str(), nullptr};
    const std::string isolated = isolated_bridge_script(trusted_, channel_);
    const std::string page = page_api_script(trusted_, media_->base_url(), channel_);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    WebKitUserScript* api =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_.get(), bridge);
    webkit_user_content_manager_add_script(content_.get(), api);
    webkit_user_script_unref(bridge);
    webkit_user_script_unref(api);
  }

  void serve_local(WebKitURISchemeRequest* request) {
    // No exception may cross into GLib's C frames.
    try {
      respond_local(request);
    } catch (const std::exception& e) {
      refuse_local(request, e.what());
    }
  }

  static void refuse_local(WebKitURISchemeRequest* request, const std::string& reason) {
    GlibPtr<GError, g_error_free> error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, reason.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }

  void respond_local(WebKitURISchemeRequest* request) {
    BootAsset asset = boot_asset(webkit_uri_scheme_request_get_path(request));
    auto made = token(16);
    if (!made) return refuse_local(request, made.error());
    const std::string nonce = std::move(*made);
    std::string body = replace_all(std::move(asset.content), "__QV_STYLE_NONCE__", nonce);
    body = replace_all(std::move(body), "__QV_STUDIO_ORIGIN__", trusted_);
    body = replace_all(std::move(body), "__QV_DEV_MODE__", config_.dev_mode ? "true" : "false");
    const std::string policy = content_security_policy(config_, media_->origin(), nonce);

    gsize size = body.size();
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        g_memdup2(body.data(), size), static_cast<gssize>(size), g_free));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, content type included.
    soup_message_headers_set_content_type(headers, asset.mime_type.data(), nullptr);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  void on_load(WebKitWebView* view, WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
      // Until the next page commits, nothing is served: the URI switches to the requested
      // one at once, so it cannot tell which page is shown.
      previous_origin_ = committed_origin_;
      committed_origin_.clear();
      loading_ = true;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      committed_origin_ = origin_of(uri != nullptr ? uri : "");
      loading_ = false;
    }
  }

  void on_page_gone(WebKitWebProcessTerminationReason reason) {
    committed_origin_.clear();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || view_ == nullptr) return;
    // The boot page leads back to the studio. A page that keeps crashing is not restarted
    // in a loop: after a second crash within a minute the window stays as it is.
    const auto now = std::chrono::steady_clock::now();
    const bool again_soon = last_crash_ && now - *last_crash_ < std::chrono::minutes(1);
    last_crash_ = now;
    if (!again_soon) webkit_web_view_load_uri(view_, start_url().c_str());
  }

  // TRUE when the window shows a page of its own instead of WebKit's error page.
  gboolean on_load_failed(const char* uri, const GError* error) {
    // A load that never committed (a download, a stopped load) leaves the old page shown.
    if (loading_) committed_origin_ = previous_origin_;
    loading_ = false;
    // The development server went away (stopped, restarting, a reload while it is down):
    // the boot page waits for it instead of WebKit's error page, which never tries again.
    const bool given_up =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    if (config_.dev_mode && view_ != nullptr && !given_up &&
        origin_of(uri != nullptr ? uri : "") == trusted_) {
      webkit_web_view_load_uri(view_, start_url().c_str());
      return TRUE;
    }
    return FALSE;
  }

  // Development mode's keys: F5 and Ctrl+R reload (with Shift, past the cache), F12 and
  // Ctrl+Shift+I open the inspector.
  gboolean on_dev_key(const GdkEventKey* key) {
    if (view_ == nullptr) return FALSE;
    const guint mods = key->state & gtk_accelerator_get_default_mod_mask();
    const guint keyval = gdk_keyval_to_lower(key->keyval);
    const bool shift = (mods & GDK_SHIFT_MASK) != 0;
    const bool control = (mods & GDK_CONTROL_MASK) != 0;
    const guint others = mods & ~(GDK_SHIFT_MASK | GDK_CONTROL_MASK);
    if (others != 0) return FALSE;
    if ((keyval == GDK_KEY_F5 && !control) || (keyval == GDK_KEY_r && control)) {
      if (shift) {
        webkit_web_view_reload_bypass_cache(view_);
      } else {
        webkit_web_view_reload(view_);
      }
      return TRUE;
    }
    if ((keyval == GDK_KEY_F12 && mods == 0) || (keyval == GDK_KEY_i && control && shift)) {
      webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
      return TRUE;
    }
    return FALSE;
  }

  bool trusted_page_shown() const { return committed_origin_ == trusted_; }

  void deliver(const std::string& script) {
    if (view_ == nullptr || !trusted_page_shown()) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
  }

  static std::string string_at(JSCValue* array, guint index) {
    GObjectPtr<JSCValue> item(jsc_value_object_get_property_at_index(array, index));
    if (!item || !jsc_value_is_string(item.get())) return {};
    GCharPtr text(jsc_value_to_string(item.get()));
    return text != nullptr ? text.get() : "";
  }

  void on_message(WebKitUserContentManager* manager, JSCValue* message,
                  WebKitScriptMessageReply* reply) {
    const bool shaped = jsc_value_is_array(message);
    const std::string origin = shaped ? string_at(message, 0) : std::string();
    // One content manager exists, the main view's; a message from any other is refused.
    if (!shaped || manager != content_.get() ||
        !bridge_accepts(committed_origin_, origin, trusted_)) {
      webkit_script_message_reply_return_error_message(reply, "this page may not call the app");
      return;
    }
    const std::string command = string_at(message, 1);
    std::string args = string_at(message, 2);
    auto call = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    app_.invoke(command, std::move(args), [call](Reply result) {
      call->envelope = reply_envelope(result);
      // Sync commands answer here on the UI thread; async ones from a pool thread.
      if (g_main_context_is_owner(g_main_context_default())) {
        call->answer();
        return;
      }
      post_to_ui([call] { call->answer(); });
    });
  }

  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show would become a download: no page, in any frame, writes
      // files to the user's disk.
      if (webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // No page opens windows here; a link the user clicked with target "_blank" opens in
    // the user's own application when it is a web, mail or phone address.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri != nullptr ? uri : "";
    const std::string scheme = address.substr(0, address.find(':'));
    const bool external =
        scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
    if (external && webkit_navigation_action_is_user_gesture(action)) {
      if (hooks_.open_external) {
        hooks_.open_external(address);
      } else {
        g_app_info_launch_default_for_uri_async(address.c_str(), nullptr, nullptr, nullptr,
                                                nullptr);
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void on_permission(WebKitPermissionRequest* request) {
    // The studio records voice-overs: the microphone, and nothing else (no camera, no
    // screen), for the studio page alone.
    bool microphone = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      microphone = webkit_user_media_permission_is_for_audio_device(media) &&
                   !webkit_user_media_permission_is_for_video_device(media) &&
                   !webkit_user_media_permission_is_for_display_device(media);
    }
    if (microphone && trusted_page_shown()) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
  }

  Application& app_;
  const WindowConfig config_;
  const WindowHooks hooks_;
  const std::string trusted_;
  const std::string channel_;  // names the bridge's page events; unknown to other scripts
  std::shared_ptr<GtkDialogs> dialogs_;
  std::unique_ptr<MediaServer> media_;
  int listener_ = 0;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by the window
  std::string committed_origin_;
  std::string previous_origin_;
  bool loading_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_crash_;
};

}  // namespace

int serve_window(Application& app, const WindowConfig& config, const WindowHooks& hooks) {
  auto window = StudioWindow::create(app, config, hooks);
  // run() tells the user why a front end could not start, and hears of it as an exception.
  if (!window) throw std::runtime_error(window.error());
  return (*window)->serve();
}

}  // namespace qv
