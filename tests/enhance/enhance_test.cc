/*
 * Sends enhance_local through an app fixture with four different arguments and checks that each
 * gets the same one-line refusal, and that no data folder appears on disk.
 */
#include "enhance/enhance.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace qv {
namespace {

TEST(EnhanceLocal, AlwaysAnswersWithTheFixedTextAndTouchesNothing) {
  testing::AppFixture f;
  const std::string start =
      "On-device audio cleanup is disabled in this build \u2014 the DeepFilterNet sidecar isn't "
      "bundled. ";
  // An empty path, a missing file, a null rate and an array for opts: the refusal must come before
  // the arguments matter.
  for (const char* args : {R"({"inputPath":"","opts":{}})",
                           R"({"inputPath":"/etc/hostname","opts":{"sampleRate":48000}})",
                           R"({"inputPath":"/missing.wav","opts":{"sampleRate":null}})",
                           R"({"inputPath":"x","opts":[]})"}) {
    auto reply = f.call("enhance_local", args);
    ASSERT_FALSE(reply) << args;
    EXPECT_EQ(reply.error().substr(0, start.size()), start) << args;
    EXPECT_NE(reply.error().find("deepfilter-"), std::string::npos);
    EXPECT_EQ(reply.error().find('\n'), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(f.data()));
}

}  // namespace
}  // namespace qv
