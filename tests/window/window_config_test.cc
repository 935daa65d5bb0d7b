/*
 * Checks the window's text helpers without opening a window: reducing a URI to its origin,
 * deciding whether a message is served, building the content security policy, and wrapping replies
 * and events as script text. Tables of cases show the rules by example, with near misses beside
 * the accepted form. Policies and envelopes are compared whole, so even a changed order or space
 * fails, while the boot page is only searched for fragments.
 */
#include "window/window_config.h"

#include <gtest/gtest.h>

#include "window/boot_assets.h"
#include "window/bridge_script.h"

namespace qv {
namespace {

// An origin is the scheme, host and port in lower case. A port that is the scheme's default (443,
// 80) is dropped, as are user info, path, query and fragment. Another scheme or a missing host
// gives the empty string.
TEST(OriginOf, HttpOriginsOnlyNormalised) {
  struct Case {
    std::string uri;
    std::string origin;
  };
  const Case cases[] = {
      {"https://studio.quorvane.com/dashboard?x=1", "https://studio.quorvane.com"},
      {"HTTPS://Studio.Quorvane.COM:443/", "https://studio.quorvane.com"},
      {"http://127.0.0.1:4711/dashboard#top", "http://127.0.0.1:4711"},
      {"http://localhost:80", "http://localhost"},
      {"https://user:pw@studio.quorvane.com/", "https://studio.quorvane.com"},
      {"https://studio.quorvane.com.evil.example/", "https://studio.quorvane.com.evil.example"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"qv-app://localhost/index.html", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"file:///home/u/page.html", ""},
      {"https:///nohost", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
}

TEST(UserScriptPattern, DropsThePort) {
  EXPECT_EQ(user_script_pattern("https://studio.quorvane.com"), "https://studio.quorvane.com/*");
  EXPECT_EQ(user_script_pattern("http://127.0.0.1:4711"), "http://127.0.0.1/*");
  EXPECT_EQ(user_script_pattern("http://[::1]:3003"), "http://[::1]/*");
  EXPECT_EQ(user_script_pattern("http://"), "");
}

// Both the origin of the page on show and the origin named in the message must equal the trusted
// one; either alone is not enough.
TEST(BridgeGate, OnlyTheTrustedPage) {
  const std::string studio = "https://studio.quorvane.com";
  struct Case {
    std::string committed;
    std::string claimed;
    bool accepted;
  };
  const Case cases[] = {
      {studio, studio, true},
      {"", studio, false},                      // boot page or loading
      {"https://evil.example", studio, false},  // navigated away, forged field
      {studio, "https://evil.example", false},  // field disagrees
      {"https://studio.quorvane.com:8443", studio, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_accepts(c.committed, c.claimed, studio), c.accepted)
        << c.committed << " / " << c.claimed;
  }
  // Three empty strings are equal to each other and still refused, so a missing trusted origin
  // does not match a page without an origin.
  EXPECT_FALSE(bridge_accepts("", "", ""));
}

TEST(ContentSecurityPolicy, LocalPagesAndDevelopmentMode) {
  WindowConfig config{"https://studio.quorvane.com", false};
  // The media server's origin appears only for images, connections and media, not for scripts,
  // styles or fonts.
  EXPECT_EQ(content_security_policy(config, "http://127.0.0.1:5000", "abc"),
            "default-src 'self' https://studio.quorvane.com; "
            "script-src 'self' https://studio.quorvane.com; "
            "style-src 'self' 'unsafe-inline' https://studio.quorvane.com 'nonce-abc'; "
            "img-src 'self' data: blob: https: http://127.0.0.1:5000; "
            "font-src 'self' data: https://studio.quorvane.com; "
            "connect-src 'self' https://studio.quorvane.com http://127.0.0.1:5000; "
            "media-src 'self' blob: http://127.0.0.1:5000; object-src 'none'; base-uri 'self'; "
            "frame-ancestors 'none'");
  config.dev_mode = true;
  EXPECT_EQ(trusted_origin(config), "http://localhost:3003");
  // The nonce has to go here: browsers ignore 'unsafe-inline' in a directive that also carries a
  // nonce.
  EXPECT_EQ(content_security_policy(config, "http://127.0.0.1:5000", "abc"),
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: "
            "http://127.0.0.1:5000; font-src 'self' data:; connect-src 'self' "
            "http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* "
            "http://127.0.0.1:5000; media-src 'self' blob: http://127.0.0.1:5000");
}

// Development mode starts at the boot page too, which waits for the development server;
// only that server's pages are trusted then, never the studio's.
TEST(WindowConfig, DevelopmentModeTrustsItsServerAndStartsAtTheBootPage) {
  struct Case {
    WindowConfig config;
    std::string trusted;
  };
  const Case cases[] = {
      {{"https://studio.quorvane.com", false}, "https://studio.quorvane.com"},
      {{"https://studio.quorvane.com", true}, "http://localhost:3003"},
      {{"https://studio.quorvane.com", true, "http://127.0.0.1:4711/"}, "http://127.0.0.1:4711"},
      {{"https://studio.quorvane.com", false, "http://127.0.0.1:4711"},
       "https://studio.quorvane.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_origin(c.config), c.trusted) << c.trusted;
  EXPECT_EQ(start_url(), "qv-app://localhost/index.html");
}

TEST(BootAssets, UnpackTheBuiltInPageAndFallBackToIndex) {
  const BootAsset index = boot_asset("/index.html");
  EXPECT_EQ(index.mime_type, "text/html");
  // The asset comes out with its nonce placeholder still in place.
  EXPECT_NE(index.content.find("<style nonce=\"__QV_STYLE_NONCE__\">"), std::string::npos);
  EXPECT_NE(index.content.find("<script src=\"boot.js\"></script>"), std::string::npos);
  EXPECT_NE(index.content.find("aria-live=\"polite\">Starting\u2026</p>"), std::string::npos);
  const BootAsset script = boot_asset("/boot.js");
  EXPECT_EQ(script.mime_type, "text/javascript");
  EXPECT_NE(script.content.find("const PROBE_TIMEOUT_MS = 8000;"), std::string::npos);
  // An unknown path gives the index page rather than an error.
  EXPECT_EQ(boot_asset("/settings/anything").content, index.content);
}

TEST(BridgeScript, RepliesAndEventsTravelAsJsonText) {
  // A successful reply is already JSON and goes in as it is, so the array stays an array; an error
  // is plain text and gets quoted and escaped.
  EXPECT_EQ(reply_envelope(Reply(std::string("[true,false]"))), R"({"ok":[true,false]})");
  EXPECT_EQ(reply_envelope(Reply(fail("command \"x\" not found"))),
            R"({"err":"command \"x\" not found"})");
  // The event is encoded twice, first as a JSON object and then as a string literal. The guard
  // makes the script do nothing in a page that has no __qvDeliver.
  EXPECT_EQ(
      event_delivery_script("export://progress", R"({"percent":5})"),
      R"(globalThis.__qvDeliver && globalThis.__qvDeliver("{\"event\":\"export://progress\",\"payload\":{\"percent\":5}}");)");
  // The origin lands in the scripts as a string literal, quoted.
  EXPECT_NE(isolated_bridge_script("https://a.example", "c0ffee")
                .find(R"(const ORIGIN = "https://a.example";)"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
