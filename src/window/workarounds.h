// Where the window bends around WebKitGTK rather than using it as meant. Each workaround
// is one named function saying what it works around, why, and when it can go, so that
// none outlives its reason unnoticed.
//
// Kept apart, as components of their own: the loopback media server, which exists because
// GStreamer cannot read the app's own URI scheme (media_server.h), and the switches the
// window tests need on a display without a GPU (tests/window/with_display.sh).
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace qv::workaround {

// What: cancels every download the web context starts.
// Why: the view's response decision refuses whatever it cannot show, so that no page
// writes files to the user's disk; but WebKitGTK starts some downloads without asking it
// (an <a download> link), and only the context sees those.
// When it can go: once WebKitGTK puts every download through the response decision; a
// page that follows an <a download> link then writes nothing with this call removed.
void cancel_downloads_that_skip_the_policy(WebKitWebContext* context);

}  // namespace qv::workaround
