// The window in development mode, over a stand-in development server: it waits for the
// server, comes back to waiting when the server goes, and reloads on F5 and Ctrl+R, which
// a release window leaves to the page.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "window/host_driver.h"
#include "window/studio_stub.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::HostOptions;
using testing::StudioHost;
using testing::StudioStub;
using testing::TempDir;

const char kStatus[] = "(document.getElementById('status') || {}).textContent";

std::string waiting_text(const std::string& origin) {
  return "\"Waiting for the page's development server at " + origin +
         " (bash scripts/dev.sh starts it). The page opens as soon as it answers.\"";
}

// A page that notes the keys it is given.
const char kKeyPage[] = R"(<!doctype html><title>dev page</title><script>
window.keys = [];
addEventListener("keydown", (e) => window.keys.push((e.ctrlKey ? "Ctrl+" : "") + e.key));
</script>)";

// Asks `stub` until it has had `count` health requests; a hang guard only.
bool health_requests_reach(const StudioStub& stub, int count) {
  for (int i = 0; i < 600 && stub.health_requests() < count; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return stub.health_requests() >= count;
}

TEST(DevWindow, WaitsForItsServerAndForItAgainWhenItGoes) {
  StudioStub server;
  TempDir data;
  server.set_health(StudioStub::Health::fail);
  server.set_page("/dashboard", kKeyPage);
  StudioHost host(server.origin(), data.path(), HostOptions{.dev = true});

  // The boot page says what it waits for, and asks again by itself: no retry button.
  ASSERT_TRUE(host.wait_for(kStatus, waiting_text(server.origin())));
  ASSERT_TRUE(health_requests_reach(server, 3));
  EXPECT_EQ(*host.eval("const r = document.getElementById('retry');"
                       "return [r.hidden, document.getElementById('pulse').hidden];"),
            "[true,false]");
  EXPECT_EQ(*host.eval("return " + testing::reach_probe_expression() + ";"),
            R"({"api":"undefined","handler":"undefined"})");

  server.set_health(StudioStub::Health::answer);
  ASSERT_TRUE(host.wait_for("location.href", "\"" + server.origin() + "/dashboard\"", 30s));
  ASSERT_TRUE(host.wait_for("typeof window.__QV__", "\"object\""));
  EXPECT_EQ(*host.eval("return await window.__QV__.invoke('paths_exist', {paths: []});"), "[]");

  // A page of the server that cannot be loaded (the server stopped or restarting) leads
  // back to waiting rather than to WebKit's error page.
  server.set_health(StudioStub::Health::fail);
  const int asked = server.health_requests();
  ASSERT_TRUE(host.request("load " + server.origin() + "/api/health"));
  ASSERT_TRUE(host.wait_for(kStatus, waiting_text(server.origin())));
  ASSERT_TRUE(health_requests_reach(server, asked + 3));
  server.set_health(StudioStub::Health::answer);
  ASSERT_TRUE(host.wait_for("location.href", "\"" + server.origin() + "/dashboard\"", 30s));
}

// In development mode the window takes F5 and Ctrl+R and reloads; a release window passes
// them to the page, which stays as it is.
TEST(DevWindow, F5AndCtrlRReloadInDevelopmentModeOnly) {
  for (const bool dev : {true, false}) {
    SCOPED_TRACE(dev ? "development mode" : "release");
    StudioStub server;
    TempDir data;
    server.set_page("/dashboard", kKeyPage);
    StudioHost host(server.origin(), data.path(), HostOptions{.dev = dev});
    ASSERT_TRUE(host.wait_for("typeof window.__QV__", "\"object\"", 30s));
    int loads = server.hits("/dashboard");
    std::string keys;
    for (const auto& [key, seen] : {std::pair{"F5", "F5"}, std::pair{"<Control>r", "Ctrl+r"}}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(host.eval("window.marker = 'before';"));
      ASSERT_TRUE(host.request(std::string("key ") + key));
      if (dev) {
        EXPECT_TRUE(host.wait_for("[window.marker, typeof window.__QV__]", R"([null,"object"])"));
        EXPECT_EQ(server.hits("/dashboard"), ++loads);
        EXPECT_EQ(*host.eval("return window.keys;"), "[]");
      } else {
        // The page got the key, so the window did not take it; and the page is the same.
        keys += std::string(keys.empty() ? "" : ",") + "\"" + seen + "\"";
        EXPECT_TRUE(host.wait_for("window.keys", "[" + keys + "]"));
        EXPECT_EQ(*host.eval("return window.marker;"), "\"before\"");
        EXPECT_EQ(server.hits("/dashboard"), loads);
      }
    }
  }
}

}  // namespace
}  // namespace qv
