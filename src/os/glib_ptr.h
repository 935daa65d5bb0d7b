// Owning pointers for what GLib and the libraries built on it (GTK, WebKit, libsecret) hand
// over: each releases its pointer with the call the library names for that type, once,
// whichever way the scope is left. Header-only; its users already link GLib.
//   GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
//   GlibPtr<GError, g_error_free> error;
//   GCharPtr label(secret_item_get_label(item));
#pragma once

#include <glib-object.h>

#include <memory>

namespace qv {

// Calls `Release` on a non-null pointer; std::unique_ptr never passes a null one.
template <auto Release>
struct GlibRelease {
  template <class T>
  void operator()(T* pointer) const {
    Release(pointer);
  }
};

// A T* released with `Release`, a reference-counted GObject by default.
template <class T, auto Release = g_object_unref>
using GlibPtr = std::unique_ptr<T, GlibRelease<Release>>;

template <class T>
using GObjectPtr = GlibPtr<T>;

// A string GLib allocated (g_strdup, the getters documented "free with g_free").
using GCharPtr = GlibPtr<char, g_free>;

}  // namespace qv
