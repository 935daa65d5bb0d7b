/*
 * Answers each call with one fixed failure text that tells how to build with local clean-up; the
 * path and options are ignored, so neither is checked.
 */
#include "enhance/enhance.h"

namespace qv {

Result<void> enhance_local(const std::string& /*input_path*/, const EnhanceOpts& /*opts*/) {
  return fail(
      "On-device audio cleanup is disabled in this build \u2014 the DeepFilterNet sidecar isn't "
      "bundled. To build with it, place the clean-up program for your platform in binaries/ as "
      "deepfilter-<target> (for example deepfilter-x86_64-unknown-linux-gnu), enable the "
      "build's local clean-up option, and see README.md.");
}

}  // namespace qv
