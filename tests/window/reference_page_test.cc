// The reference page (page/, as built by the Page.Build test) in the development window,
// driven through its own controls as a user would: DOM events on its buttons and fields,
// the file dialogs answered like a user, the results read from what the page shows and
// from the files the app wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ffmpeg/runner.h"
#include "support/media_fixture.h"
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

std::string shot(const std::string& name) {
  std::filesystem::create_directories(testing::bin_dir() / "window-shots");
  return (testing::bin_dir() / "window-shots" / name).string();
}

// The built page on the stand-in development server: dashboard.html at /dashboard, as
// Vite's dev server has it, and its bundle beside it.
void serve_built_page(StudioStub& server) {
  const std::filesystem::path root = QV_PAGE_BUILD;
  ASSERT_TRUE(std::filesystem::exists(root / "dashboard.html"))
      << "the page is built by the Page.Build test";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    const std::string extension = entry.path().extension().string();
    const std::string type = extension == ".js"    ? "text/javascript"
                             : extension == ".css" ? "text/css"
                                                   : "text/html; charset=utf-8";
    server.set_page(relative == "dashboard.html" ? "/dashboard" : "/" + relative,
                    testing::read_file(entry.path()), type);
  }
}

// A JavaScript string literal of `text`.
std::string js(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

class ReferencePage : public ::testing::Test {
 protected:
  void open(const HostOptions& options) {
    serve_built_page(server_);
    host_.emplace(server_.origin(), data_.path(), options);
    ASSERT_TRUE(host_->wait_for("document.body.dataset.ready", "\"yes\"", 60s));
  }
  StudioHost& host() { return *host_; }

  // A click on the page's element `selector`.
  void click(const std::string& selector) {
    auto done = host().eval("document.querySelector(" + js(selector) + ").click();");
    ASSERT_TRUE(done) << selector << ": " << done.error();
  }
  // A value typed into a field or chosen in a list, as its change event tells the page.
  void set(const std::string& selector, const std::string& value) {
    auto done = host().eval("const e = document.querySelector(" + js(selector) + "); e.value = " +
                            js(value) + "; e.dispatchEvent(new Event('change', {bubbles: true}));");
    ASSERT_TRUE(done) << selector << ": " << done.error();
  }
  std::string text(const std::string& selector) {
    auto value = host().eval("return document.querySelector(" + js(selector) + ")?.textContent;");
    return value ? *value : value.error();
  }
  std::string export_state() { return "document.getElementById('export-state').dataset.state"; }

  StudioStub server_;
  TempDir data_;
  std::optional<StudioHost> host_;
};

// testsrc and a tone, 2 s, tiny.
std::string make_clip(const TempDir& dir) {
  const std::string path = (dir / "clip.mp4").string();
  auto error =
      testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=30:duration=2", "-f",
                           "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-c:v",
                           "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
  EXPECT_FALSE(error) << *error;
  return path;
}

TEST_F(ReferencePage, PicksProbesProxiesEditsAndExportsAClip) {
  TempDir work;
  const std::string clip = make_clip(work);
  open(HostOptions{.dev = true});

  click("#pick");
  ASSERT_EQ(host().wait_dialog(), "open||multiple|Media");
  ASSERT_TRUE(host().accept_dialog(clip));
  ASSERT_TRUE(host().wait_for("document.querySelector('#bin li .probe')?.textContent",
                              "\"2.00 s · picture · 1 audio stream\""));

  click("#bin li .proxy");
  ASSERT_TRUE(host().wait_for("document.querySelector('#bin li').dataset.proxy", "\"ready\"", 60s))
      << *host().eval("return document.getElementById('log').textContent;");
  // The preview plays the proxy through the shell's media server.
  click("#bin li .preview");
  ASSERT_TRUE(host().wait_for("document.getElementById('preview').videoWidth > 0", "true", 30s));
  const auto played = host().eval("return document.getElementById('preview').dataset.path;");
  ASSERT_TRUE(played);
  EXPECT_NE(*played, "\"" + clip + "\"") << "the preview plays the source, not its proxy";
  EXPECT_TRUE(std::filesystem::exists(played->substr(1, played->size() - 2))) << *played;

  // Twice on the timeline: 0 to 1.5 s of the clip, a half-second fade, 0.5 to 2 s.
  click("#bin li .add");
  click("#bin li .add");
  set("#timeline li:nth-child(1) .out", "1.5");
  set("#timeline li:nth-child(2) .in", "0.5");
  set("#timeline li:nth-child(1) .transition", "fade");
  set("#timeline li:nth-child(1) .transition-sec", "0.5");
  set("#text", "Hello from the page");
  set("#text-at", "0.5");
  set("#text-dur", "1.5");
  set("#size", "320x180");
  EXPECT_EQ(text("#duration"), "\"2.50 s\"");

  const std::string output = (work / "edit.mp4").string();
  click("#export-start");
  ASSERT_EQ(host().wait_dialog(), "save|edit.mp4|single|");
  ASSERT_TRUE(host().accept_dialog(output));
  ASSERT_TRUE(host().wait_for(export_state(), "\"done\"", 120s)) << text("#export-state");
  EXPECT_EQ(text("#export-state"), "\"Exported to " + output + "\"");
  EXPECT_EQ(*host().eval("return document.querySelectorAll('#warnings li').length;"), "0");
  EXPECT_EQ(*host().eval("return document.getElementById('export-progress').value;"), "100");
  ASSERT_TRUE(host().request("snapshot " + shot("reference-page-exported.png")));

  // 2.5 s at 30 fps, both streams, ending together.
  EXPECT_EQ(testing::count_frames(output), 75);
  auto info = testing::probe(output);
  ASSERT_TRUE(info && info->video() && info->audio());
  EXPECT_EQ(info->video()->width, 320);
  EXPECT_EQ(info->video()->height, 180);
  EXPECT_NEAR(info->video()->duration, 2.5, 0.5 / 30);
  EXPECT_NEAR(info->audio()->duration, info->video()->duration, 0.5 / 30);

  // The edit is kept in the project document and comes back from it.
  click("#project-save");
  ASSERT_TRUE(
      host().wait_for("document.getElementById('project-state').textContent", "\"Saved.\""));
  EXPECT_TRUE(std::filesystem::exists(data_ / "com.quorvane.studio" / "editor-project.json"));
  click("#timeline li:nth-child(1) .remove");
  ASSERT_EQ(text("#duration"), "\"1.50 s\"");
  click("#project-load");
  ASSERT_TRUE(host().wait_for("document.getElementById('project-state').textContent",
                              "\"Loaded 2 clip(s).\""));
  EXPECT_EQ(text("#duration"), "\"2.50 s\"");
  EXPECT_EQ(
      *host().eval("return document.querySelector('#timeline li:nth-child(1) .transition').value;"),
      "\"fade\"");
}

// Names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ReferencePage, CancelsAnExportOverAnEarlierOneAndLeavesItAsItWas) {
  TempDir out;
  const std::string output = (out / "cut.mp4").string();
  testing::write_file(output, "the earlier export");
  // The app opened with a clip long enough to stop its export mid-way.
  const std::string clip = testing::media().long_clip;
  open(HostOptions{.dev = true, .opened_files = {clip}});
  ASSERT_TRUE(
      host().wait_for("document.querySelector('#bin li')?.dataset.path", "\"" + clip + "\""));
  ASSERT_TRUE(host().wait_for("document.querySelector('#bin li .add')?.disabled", "false"));

  click("#bin li .add");
  set("#size", "1920x1080");
  set("#text", "Cancel me");
  click("#export-start");
  ASSERT_EQ(host().wait_dialog(), "save|edit.mp4|single|");
  ASSERT_TRUE(host().accept_dialog(output));
  ASSERT_TRUE(host().wait_for("document.getElementById('export-progress').value > 0", "true", 60s))
      << text("#export-state");
  EXPECT_EQ(text("#export-state"), "\"Exporting to " + output + "…\"");
  EXPECT_EQ(*host().eval("return document.getElementById('export-cancel').disabled;"), "false");
  // Mid-export, for a person to look at: the progress bar, the time left, Cancel.
  ASSERT_TRUE(host().request("snapshot " + shot("reference-page-exporting.png")));

  click("#export-cancel");
  ASSERT_TRUE(host().wait_for(export_state(), "\"canceled\"", 60s)) << text("#export-state");
  EXPECT_EQ(testing::read_file(output), "the earlier export");
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"cut.mp4"});
  // Nothing of the export is left in the app's temporary folder.
  for (const std::string& name : names_in(data_.path() / "com.quorvane.studio" / "tmp")) {
    EXPECT_FALSE(name.starts_with("qv-export-") || name.starts_with("qv-render-")) << name;
  }
}

// The page's sources in `dir`, with its installed tools: Vite keeps its cache in the
// copy's node_modules, never in the source tree's.
std::filesystem::path copy_page(const TempDir& dir) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(QV_SOURCE_DIR) / "page";
  const fs::path copy = dir / "page";
  fs::create_directories(copy / "node_modules");
  for (const char* name : {"dashboard.html", "vite.config.mjs", "package.json", "src"}) {
    fs::copy(source / name, copy / name, fs::copy_options::recursive);
  }
  for (const auto& entry : fs::directory_iterator(source / "node_modules")) {
    if (entry.path().filename() == ".vite") continue;
    fs::create_directory_symlink(entry.path(), copy / "node_modules" / entry.path().filename());
  }
  return copy;
}

// `text` without its terminal escapes: Vite colours its output wherever it thinks it is
// wanted (a terminal, or a CI variable in the environment), even inside the URL it prints.
std::string without_escapes(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      plain += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
    }
  }
  return plain;
}

// Vite's dev server, as scripts/dev.sh starts it, editing a file of the page reloads it in
// the development window.
TEST(PageDevServer, AnEditedFileReloadsThePageInTheWindow) {
  TempDir dir, data;
  const std::filesystem::path page = copy_page(dir);
  ProcessRunner runner;
  std::optional<SpawnedProcess> vite;
  std::string origin;
  // Another program may take the free port before Vite does; Vite then says so and ends,
  // and another port is tried.
  for (int attempt = 0; attempt < 5 && origin.empty(); ++attempt) {
    const std::string port = std::to_string(testing::free_port());
    const std::string candidate = "http://127.0.0.1:" + port;
    auto started = runner.spawn(
        QV_NODE, {(page / "node_modules/vite/bin/vite.js").string(), page.string(), "--host",
                  "127.0.0.1", "--port", port, "--strictPort", "--clearScreen", "false"});
    ASSERT_TRUE(started) << started.error();
    vite.emplace(std::move(*started));
    const auto until = std::chrono::steady_clock::now() + 60s;  // a hang guard only
    while (origin.empty() && vite->events.wait_until(until)) {
      auto event = vite->events.next();
      if (!event || event->kind == ProcessEvent::Kind::terminated) break;
      if (without_escapes(event->text).find(candidate + "/") != std::string::npos) {
        origin = candidate;
      }
    }
  }
  ASSERT_FALSE(origin.empty()) << "Vite did not start";

  StudioHost host(origin, data.path(), HostOptions{.dev = true});
  ASSERT_TRUE(host.wait_for("document.body.dataset.ready", "\"yes\"", 60s));
  ASSERT_TRUE(host.eval("window.marker = 'before';"));
  {
    std::ofstream file(page / "src" / "exporting.ts", std::ios::app);
    file << "// edited\n";
  }
  EXPECT_TRUE(
      host.wait_for("[window.marker, document.body.dataset.ready]", R"([null,"yes"])", 60s));
}

}  // namespace
}  // namespace qv
