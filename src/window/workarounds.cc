/*
 * Cancels each download from the context's own signal; the unary plus turns the lambda into the
 * function pointer G_CALLBACK casts.
 */
#include "window/workarounds.h"

#include <webkit2/webkit2.h>

namespace qv::workaround {

void cancel_downloads_that_skip_the_policy(WebKitWebContext* context) {
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
}

}  // namespace qv::workaround
