// The real window under a virtual display, over a stand-in studio origin.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ffmpeg/runner.h"
#include "support/media_fixture.h"
#include "support/test_support.h"
#include "window/host_driver.h"
#include "window/studio_stub.h"

// The refusal test copies this environment for the host it spawns, replacing only the variables
// that name the home directories.
extern char** environ;

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::StudioHost;
using testing::StudioStub;
using testing::TempDir;

// The expected texts carry their own quotes because eval hands results back as JSON, so a string
// arrives quoted.
const std::string kStarting = "\"Starting…\"";
const std::string kSlow = "\"Still connecting — this can take a moment on a slow network.\"";
const std::string kOffline =
    "\"Can't reach Quorvane Studio. Check your connection and try again — your projects and "
    "media are on this computer and are untouched.\"";

// Screenshots land beside the test executable for a person to look at.
std::string shot(const std::string& name) {
  std::filesystem::create_directories(testing::bin_dir() / "window-shots");
  return (testing::bin_dir() / "window-shots" / name).string();
}

// The empty object stands in when the element is missing, so a page without a status line gives no
// text instead of throwing. watch_status sees that as "null" and takes it to mean that the boot
// page is gone.
std::string status_expression() { return "(document.getElementById('status') || {}).textContent"; }

// The status texts the boot page shows until the window leaves it (or `until` is shown).
std::vector<std::string> watch_status(StudioHost& host, const std::string& until,
                                      std::chrono::milliseconds timeout) {
  std::vector<std::string> seen;
  if (!host.wait_for("!!document.getElementById('status')", "true")) return seen;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto text = host.eval("return " + status_expression() + ";", 5s);
    // Repeated polls of one text collapse into one entry: "Starting…" seen three times and then
    // the slow notice gives two entries. A text shown for less than one polling interval can be
    // missed.
    if (text && *text != "null" && (seen.empty() || seen.back() != *text)) seen.push_back(*text);
    // A failed eval does not end the loop; it is tried again until the time is up, since the page
    // may be changing at that moment.
    if (text && (*text == until || *text == "null")) break;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(BootPage, ReportsAnUnreachableStudioRetriesOnceAndNeverComesBack) {
  StudioStub stub;
  TempDir data;
  // Set before the host starts, so that its very first probe gets no answer and has to run into
  // the page's own timeout.
  stub.set_health(StudioStub::Health::hang);
  StudioHost host(stub.origin(), data.path());

  // The boot page is local: no page API and no handler, in any world it can reach.
  EXPECT_EQ(*host.eval("return " + testing::reach_probe_expression() + ";"),
            R"({"api":"undefined","handler":"undefined"})");
  // "online" while probing does nothing.
  ASSERT_TRUE(host.eval("window.dispatchEvent(new Event('online'));"));

  // 15 seconds leave room for the 8000 ms probe timeout that the boot asset test finds in boot.js.
  auto seen = watch_status(host, kOffline, 15s);
  // A loaded machine may show the page after its first text is gone; the page starts
  // with it (see the boot asset test).
  if (!seen.empty() && seen.front() == kStarting) seen.erase(seen.begin());
  EXPECT_EQ(seen, (std::vector<std::string>{kSlow, kOffline}));
  // Still one request, so the "online" event sent during the probe did not start a second.
  EXPECT_EQ(stub.health_requests(), 1);
  // In order: the retry button is visible, enabled and focused, and the pulse is hidden.
  EXPECT_EQ(*host.eval("const r = document.getElementById('retry');"
                       "return [r.hidden, r.disabled, document.activeElement === r,"
                       " document.getElementById('pulse').hidden];"),
            "[false,false,true,true]");
  ASSERT_TRUE(host.request("snapshot " + shot("boot-offline.png")));

  // A double click starts one probe: the first click disables the button at once.
  stub.set_health(StudioStub::Health::fail);
  // click() on a disabled button does nothing, so the second call is lost only if the handler
  // disables the button before it returns. The request count of 2 below confirms it.
  EXPECT_EQ(*host.eval("const r = document.getElementById('retry'); r.click(); r.click();"
                       "return r.disabled;"),
            "true");
  // The button is enabled again once the probe has failed, so the count is read after the probe
  // has ended.
  ASSERT_TRUE(host.wait_for("document.getElementById('retry').disabled", "false"));
  EXPECT_EQ(stub.health_requests(), 2);

  // "online" acts in the offline state.
  ASSERT_TRUE(host.eval("window.dispatchEvent(new Event('online'));"));
  ASSERT_TRUE(host.wait_for("document.getElementById('retry').disabled", "false"));
  EXPECT_EQ(stub.health_requests(), 3);

  stub.set_health(StudioStub::Health::answer);
  ASSERT_TRUE(host.eval("window.dispatchEvent(new Event('online'));"));
  // No page is registered at /dashboard here, so the stub answers 404. The location changes all
  // the same, and that is what is checked.
  ASSERT_TRUE(host.wait_for("location.href", "\"" + stub.origin() + "/dashboard\""));
  // The boot page must leave no history entry. Otherwise going back would lead from the studio to
  // a page that has done its work.
  EXPECT_EQ(*host.request("can_go_back"), "false");
  ASSERT_TRUE(host.request("back"));
  EXPECT_EQ(*host.request("uri"), stub.origin() + "/dashboard");
}

TEST(BootPage, SlowNoticeOnlyWhileTheProbeTakesLongerThanTwoAndAHalfSeconds) {
  struct Case {
    std::chrono::milliseconds delay;
    bool slow_notice;
  };
  // 5000 ms lies between the two limits: past the 2.5 seconds after which the notice is due, and
  // short of the 8000 ms at which the probe would give up and show the offline text instead.
  for (const Case c : {Case{0ms, false}, Case{5000ms, true}}) {
    StudioStub stub;
    TempDir data;
    stub.set_health(StudioStub::Health::answer, c.delay);
    StudioHost host(stub.origin(), data.path());
    // "null" as the last text means watching until the status element is gone, so the notice is
    // looked for over the whole life of the boot page.
    auto seen = watch_status(host, "null", 15s);
    EXPECT_EQ(contains(seen, kSlow), c.slow_notice) << c.delay.count() << " ms";
    EXPECT_TRUE(host.wait_for("location.href", "\"" + stub.origin() + "/dashboard\""));
  }
}

// The test dashboard: calls commands on load, shows and reports the results; frames of
// both origins and a player for the media tests.
std::string dashboard_page(const std::string& other_origin) {
  // The calls run one after another and the report goes out after the last, so waiting for
  // "dashboard " also means that the commands are done and the table has stopped growing. Tests
  // look results up by the names given to call(), which must stay in step with them. Without a
  // page API the page reports {api: false}, so a test fails on the content instead of running into
  // its timeout.
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Stand-in studio</title>
<style>body{font:15px sans-serif;background:#101014;color:#eee;margin:24px}
td{padding:3px 10px;border-bottom:1px solid #333}.ok{color:#7f7}.no{color:#f77}
iframe{border:1px solid #555;background:#fff}a{color:#9af;margin-right:2em}</style></head>
<body><h1>Stand-in studio dashboard</h1><table id="results"></table>
<p><iframe id="foreign" src=")" +
         other_origin + R"(/frame" width="420" height="50"></iframe>
<iframe id="same" src="/frame" width="420" height="50"></iframe>
<iframe id="download" src=")" +
         other_origin + R"(/attach" width="60" height="50"></iframe></p>
<p><a id="web" href="https://example.com/help" target="_blank">web link</a>
<a id="mail" href="mailto:help@example.com" target="_blank">mail link</a>
<a id="tel" href="tel:+15550100" target="_blank">phone link</a>
<a id="data" href="data:text/html,x" target="_blank">data link</a>
<a id="smb" href="smb://nas/share" target="_blank">smb link</a></p>
<video id="player" width="320" height="180" muted></video>
<button id="share">share screen</button>
<script>
document.getElementById("share").addEventListener("click", () => navigator.mediaDevices.getDisplayMedia({video: true})
  .then(() => { window.shared = "granted"; }, (e) => { window.shared = e.name; }));
const show = (name, ok, text) => { const row = document.createElement("tr");
  row.innerHTML = "<td>" + name + "</td><td class=" + (ok ? "ok" : "no") + "></td>";
  row.lastChild.textContent = text; document.getElementById("results").append(row); };
const report = (name, value) => fetch("/report", {method: "POST", body: name + " " + JSON.stringify(value)});
(async () => {
  if (!window.__QV__) { show("bridge", false, "no page API"); report("dashboard", {api: false}); return; }
  const out = {};
  const call = async (name, command, args) => {
    try { const v = await window.__QV__.invoke(command, args); out[name] = {ok: v}; show(name, true, JSON.stringify(v)); }
    catch (e) { out[name] = {err: e}; show(name, false, String(e)); } };
  await call("paths_exist", "paths_exist", {paths: ["/etc/os-release", "/no/such/file"]});
  await call("project_save", "project_save", {json: "{\"name\":\"stub\"}"});
  await call("project_load", "project_load");
  await call("unknown", "Paths_exist", {paths: []});
  await call("bad_argument", "proxy_lookup", {key: "k", height: 720.5});
  await call("probe_missing", "probe_media", {path: "/no/such/clip.mp4"});
  await call("async_missing", "pick_export_path", {});
  report("dashboard", out);
})();
</script></body></html>)";
}

// Runs in frames and after navigating away: can this page reach the app?
const char kProbePage[] = R"(<!doctype html><html><body style="font:13px sans-serif">probe<script>
const r = {origin: location.origin, top: window === window.top, api: typeof window.__QV__,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv)};
try { parent.document.title; r.parent = "reachable"; } catch (e) { r.parent = "blocked"; }
document.body.textContent = JSON.stringify(r);
fetch("/report", {method: "POST", body: (r.top ? "away " : "frame ") + JSON.stringify(r)});
</script></body></html>)";

// One stub, one data directory and one window serve the whole suite, so what a test does to the
// page or the project file is there for the next. GoogleTest runs the tests in the order they are
// declared unless told to shuffle. The test that navigates away from the studio has to stay last,
// because the others need the dashboard on show.
class Dashboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub_ = new StudioStub;
    data_ = new TempDir;
    // Pages are registered before the host starts: the health endpoint answers from the beginning,
    // so the boot page may move on to /dashboard at once.
    stub_->set_page("/dashboard", dashboard_page(stub_->other_origin()));
    // One text serves both paths: framed, it reports as "frame", and as the top page it reports as
    // "away". Since the stub answers under two host names, /frame also plays the page of a foreign
    // origin.
    stub_->set_page("/frame", kProbePage);
    stub_->set_page("/away", kProbePage);
    // A frame that turns itself into a download.
    stub_->set_page("/attach", "<script>location.href = '/evil.sh';</script>");
    stub_->set_page("/evil.sh", "#!/bin/sh\necho owned\n", "application/x-sh",
                    "Content-Disposition: attachment; filename=evil.sh\r\n");
    host_ = new StudioHost(stub_->origin(), data_->path());
    // The boot page has no __QV__, so this becomes "object" only when the dashboard has replaced
    // it.
    host_->wait_for("typeof window.__QV__", "\"object\"", 60s);
  }
  static void TearDownTestSuite() {
    // The host goes first, while the server and the data directory it was started with still
    // exist.
    delete host_;
    delete data_;
    delete stub_;
  }
  StudioHost& host() { return *host_; }
  StudioStub& stub() { return *stub_; }
  // What the page gets when it posts to the native handler from the bridge's own world
  // with the trusted origin filled in: the message a compromised or forged sender would send.
  std::string forged_message_answer() {
    // The message is an array of origin, command and arguments, the last as JSON text. A served
    // call gives the reply envelope, a refused one "rejected: " and the reason, and a request that
    // failed on the way "error: ", so a test can tell the three apart.
    auto answer = host().request(
        "eval_in qv-bridge try { return String(await "
        "window.webkit.messageHandlers.qv.postMessage(['" +
        stub().origin() +
        "', 'project_save', '{\"json\":\"forged\"}'])); }"
        " catch (e) { return 'rejected: ' + e.message; }");
    return answer ? *answer : "error: " + answer.error();
  }
  // Where project_save puts its text below the host's data directory; the gate test reads it to
  // see whether a command really ran.
  std::filesystem::path project_file() const {
    return data_->path() / "com.quorvane.studio" / "editor-project.json";
  }

  static StudioStub* stub_;
  static TempDir* data_;
  static StudioHost* host_;
};
StudioStub* Dashboard::stub_ = nullptr;
TempDir* Dashboard::data_ = nullptr;
StudioHost* Dashboard::host_ = nullptr;

TEST_F(Dashboard, CommandsRoundTripWithRepliesAndErrorTexts) {
  auto report = stub().wait_report("dashboard ", 60s);
  ASSERT_TRUE(report);
  // Cuts off "dashboard ", which is 10 characters, and leaves the JSON.
  const std::string r = report->substr(10);
  // One answer per path, in the order asked: the first file exists, the second does not.
  EXPECT_NE(r.find(R"("paths_exist":{"ok":[true,false]})"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("project_save":{"ok":null})"), std::string::npos) << r;
  // The project comes back as text, not as an object, which is why its quotes are escaped once
  // more within the reply.
  EXPECT_NE(r.find(R"("project_load":{"ok":"{\"name\":\"stub\"}"})"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("unknown":{"err":"command \"Paths_exist\" not found"})"), std::string::npos)
      << r;
  // The match ends at the colon, so the wording of the reason after it may change freely.
  EXPECT_NE(
      r.find(
          R"("bad_argument":{"err":"invalid argument \"height\" for command \"proxy_lookup\": )"),
      std::string::npos)
      << r;
  // A file that is not there is no error for this command: the reply is ok, with empty lists,
  // false flags and nulls for what could not be learned.
  EXPECT_NE(
      r.find(
          R"("probe_missing":{"ok":{"durationSec":null,"hasVideo":false,"audio":[],"error":null,"hasCoverArt":false,"width":null,"height":null,"frameRate":null,"interlaced":false,"startSec":null,"videoStartSec":null,"audioStartSec":[]}})"),
      std::string::npos)
      << r;
  EXPECT_NE(
      r.find(
          R"("async_missing":{"err":"missing argument \"defaultName\" for command \"pick_export_path\""})"),
      std::string::npos)
      << r;

  ASSERT_TRUE(host().request("snapshot " + shot("dashboard.png")));
}

// Frames get no API of their own. (A same-origin frame can reach its parent's, as any
// same-origin script can; a frame of another origin cannot even reach the parent.)
TEST_F(Dashboard, FramesGetNoPageApi) {
  ASSERT_TRUE(stub().wait_report("dashboard ", 60s));
  // Both frames send the same kind of report and differ only in the origin. The prefix works
  // because origin is the first key of the probe page's object; moving that key would make both
  // waits time out.
  auto foreign = stub().wait_report("frame {\"origin\":\"" + stub().other_origin());
  auto same = stub().wait_report("frame {\"origin\":\"" + stub().origin());
  ASSERT_TRUE(foreign && same);
  EXPECT_NE(foreign->find(R"("api":"undefined","handler":"undefined","parent":"blocked")"),
            std::string::npos)
      << *foreign;
  EXPECT_NE(same->find(R"("api":"undefined","handler":"undefined","parent":"reachable")"),
            std::string::npos)
      << *same;
}

TEST_F(Dashboard, NoPageWritesDownloadsToDisk) {
  // Waits up to 10 seconds for the frame to ask for the attachment. Without a recorded hit,
  // finding no file would prove nothing.
  for (int i = 0; i < 200 && stub().hits("/evil.sh") == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(stub().hits("/evil.sh"), 0);
  // A download would have been written by now: the body is a few bytes from loopback.
  std::this_thread::sleep_for(1s);
  // The search covers the whole data directory and part of the name, so a partial or renamed copy
  // such as "evil (1).sh" would be found too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_->path())) {
    EXPECT_EQ(entry.path().filename().string().find("evil"), std::string::npos) << entry.path();
  }
}

TEST_F(Dashboard, TheStudioPageGetsTheMicrophoneOnly) {
  // Refusals are turned into their names so that both answers fit in one result. Granted tracks
  // are stopped at once, so that no recording runs on into later tests.
  EXPECT_EQ(*host().eval("const ask = async (f) => { try { const s = await f(); "
                         "s.getTracks().forEach((t) => t.stop());"
                         "  return 'granted'; } catch (e) { return e.name; } };"
                         "const media = navigator.mediaDevices;"
                         "return [await ask(() => media.getUserMedia({audio: true})),"
                         "        await ask(() => media.getUserMedia({video: true}))];"),
            R"(["granted","NotAllowedError"])");
  // Screen sharing needs the user's click to be asked for at all.
  auto where = host().eval(
      "const r = document.getElementById('share').getBoundingClientRect();"
      "return [Math.round(r.x + 5), Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(where);
  int x = 0, y = 0;
  // The point lies 5 pixels inside the left edge at half height: a button at x 24, y 500 and 20
  // high gives [29,510].
  std::sscanf(where->c_str(), "[%d,%d]", &x, &y);
  // The host delivers a real click. One made by script would not count as a user gesture, and
  // getDisplayMedia would be refused for that reason alone.
  ASSERT_TRUE(host().request("click " + std::to_string(x) + " " + std::to_string(y)));
  EXPECT_TRUE(host().wait_for("window.shared", "\"NotAllowedError\"", 10s))
      << *host().eval("return window.shared;");
}

TEST_F(Dashboard, ExportStreamsProgressAndTheWindowStaysResponsive) {
  const auto& media = testing::media();
  TempDir out;
  const std::string output = (out.path() / "export.mp4").string();
  // The manifest is JSON and is pasted into the script as an object literal, so it arrives at
  // invoke as an object and not as text.
  const std::string manifest =
      R"({"version":1,"output":{"path":")" + output +
      R"(","width":1280,"height":720,"fps":30},"durationSec":20,"video":[{"sourcePath":")" +
      media.long_clip + R"(","srcInSec":0,"durSec":20,"atSec":0}]})";
  // The script starts the export without awaiting it, gives it 300 ms, and then sends a second
  // command. Because finished is read right after that answer, true for answeredWhileExporting
  // means the export was still running. Progress counts as rising when no value is below the one
  // before it, so repeated percentages pass, and at least one event must have come.
  auto result = host().eval(
      "const events = []; const api = window.__QV__;"
      "const stop = api.listen('export://progress', (e) => events.push(e.payload.percent));"
      "let finished = false;"
      "const exporting = api.invoke('export_render', {manifest: " +
          manifest +
          "})"
          "  .then((r) => { finished = true; return r; });"
          "await new Promise((r) => setTimeout(r, 300));"
          "const during = await api.invoke('paths_exist', {paths: ['" +
          media.clip +
          "']});"
          "const answeredWhileExporting = !finished;"
          "const r = await exporting; stop();"
          "const rising = events.every((p, i) => i === 0 || p >= events[i - 1]);"
          "return {result: r, during, answeredWhileExporting, rising, some: events.length > 0};",
      120s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, R"({"result":{"outputPath":")" + output +
                         R"(","canceled":false},"during":[true],"answeredWhileExporting":true,)"
                         R"("rising":true,"some":true})");
  // The reply only repeats the requested path; probing the file shows that a video of the
  // requested width was written.
  auto info = testing::probe(output);
  ASSERT_TRUE(info && info->video());
  EXPECT_EQ(info->video()->width, 1280);
}

TEST_F(Dashboard, AVideoPlaysAndSeeksALocalFile) {
  const std::string clip = testing::media().long_clip;
  // The seeked listener is added after the jump but does not come too late: the event is delivered
  // from the event loop, which cannot run before the script awaits. The position is rounded to
  // tenths, so landing at 12.48 still reads as 12.5.
  auto result = host().eval(
      "const v = document.getElementById('player');"
      "v.src = window.__QV__.mediaUrl('" +
          clip +
          "');"
          "await v.play();"
          "await new Promise((r) => setTimeout(r, 700));"
          "const played = v.currentTime > 0;"
          "v.currentTime = 12.5;"
          "await new Promise((r) => v.addEventListener('seeked', r, {once: true}));"
          "const at = v.currentTime; v.pause();"
          "return {played, at: Math.round(at * 10) / 10, width: v.videoWidth, height: "
          "v.videoHeight,"
          "        duration: Math.round(v.duration)};",
      60s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, R"({"played":true,"at":12.5,"width":320,"height":180,"duration":20})");
}

TEST_F(Dashboard, LinksOpenOutsideOnlyForWebMailAndPhone) {
  // The table above the links grows with each result and pushes them down. Waiting for the report
  // keeps a link from moving between measuring and clicking it.
  ASSERT_TRUE(stub().wait_report("dashboard ", 60s));
  // Script-opened windows go nowhere, and the page stays.
  ASSERT_TRUE(host().eval("window.open('https://example.com/popup');"));
  // The links that must stay shut come first and the phone link last. Once its line arrives the
  // earlier clicks have had their turn, and a wrong opening would stand in the list below.
  for (const char* id : {"data", "smb", "web", "mail", "tel"}) {
    auto where = host().eval(std::string("const r = document.getElementById('") + id +
                             "').getBoundingClientRect();"
                             "return [Math.round(r.x + 5), Math.round(r.y + r.height / 2)];");
    ASSERT_TRUE(where) << where.error();
    int x = 0, y = 0;
    std::sscanf(where->c_str(), "[%d,%d]", &x, &y);
    ASSERT_TRUE(host().request("click " + std::to_string(x) + " " + std::to_string(y)));
  }
  // The last link opened; nothing else did.
  EXPECT_EQ(host().wait_line("@ opened tel:"), "@ opened tel:+15550100");
  std::vector<std::string> opened;
  for (const auto& line : host().lines()) {
    // "@ opened " is 9 characters; the rest is the address.
    if (line.starts_with("@ opened ")) opened.push_back(line.substr(9));
  }
  // Comparing the whole list checks the order and also that neither the popup nor the data and smb
  // links were opened.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/help", "mailto:help@example.com",
                                              "tel:+15550100"}));
  EXPECT_EQ(*host().request("uri"), stub().origin() + "/dashboard");
}

TEST_F(Dashboard, TheWindowKeepsItsMinimumSize) {
  struct Case {
    int width, height;
    std::string expected;
  };
  // Width and height are held to 960 and 600 separately: 600x400 grows in both, while 900x700
  // grows to 960 wide and keeps its 700.
  for (const Case& c : {Case{600, 400, "960 600"}, Case{1400, 900, "1400 900"},
                        Case{900, 700, "960 700"}, Case{1280, 820, "1280 820"}}) {
    ASSERT_TRUE(
        host().request("resize " + std::to_string(c.width) + " " + std::to_string(c.height)));
    std::string size;
    // A resize takes effect some time after the request, so the size is polled for up to 2
    // seconds. It starts out empty and is therefore asked for at least once.
    for (int i = 0; i < 40 && size != c.expected; ++i) {
      std::this_thread::sleep_for(50ms);
      size = host().request("size").value();
    }
    EXPECT_EQ(size, c.expected) << c.width << "x" << c.height;
  }
}

TEST_F(Dashboard, DialogsAnswerWithThePickedFilesAndTheWindowStaysResponsive) {
  TempDir picks;
  testing::write_file(picks / "a.mp4", "12345");
  const std::string dir = picks.path().string();
  // Asks for up to 10 seconds whether a dialog is open. The text returned on failure lets the
  // caller's comparison print what went wrong.
  auto wait_dialog = [&] {
    for (int i = 0; i < 200; ++i) {
      if (auto seen = host().request("dialog inspect")) return *seen;
      std::this_thread::sleep_for(50ms);
    }
    return std::string("no dialog");
  };
  // Picks `paths` (tab-separated) in the open dialog, as a user would, and confirms. The
  // chooser selects only in a folder it has loaded, so the selection is made until it holds.
  auto accept = [&](const std::string& paths) {
    std::string selected;
    // The loop also ends when its tries run out, so the selection is compared once more before the
    // dialog is confirmed.
    for (int i = 0; i < 200 && selected != paths; ++i) {
      if (!host().request("dialog select " + paths)) return false;
      std::this_thread::sleep_for(50ms);
      selected = host().request("dialog selected").value();
    }
    return selected == paths && host().request("dialog accept").ok();
  };

  // The promise is kept in window.picked instead of being returned. It settles only when the
  // dialog closes, so an eval that waited for it would keep the test from ever driving that
  // dialog.
  ASSERT_TRUE(host().eval("window.picked = window.__QV__.invoke('pick_media');"));
  // The second field carries the suggested name, empty here, and the third tells whether several
  // files may be chosen.
  EXPECT_EQ(wait_dialog(), "open||multiple|Media");
  // Commands are served while the dialog is open.
  EXPECT_EQ(*host().eval("return await window.__QV__.invoke('paths_exist', {paths: ['" + dir +
                         "/a.mp4']});"),
            "[true]");
  // GTK's chooser selects one file at a time when driven from outside; several picked
  // files are described in the media picking tests.
  ASSERT_TRUE(accept(dir + "/a.mp4"));
  // The size of 5 is that of the "12345" written above.
  EXPECT_EQ(*host().eval("return await window.picked;"),
            R"([{"path":")" + dir + R"(/a.mp4","name":"a.mp4","size":5}])");

  ASSERT_TRUE(host().eval("window.picked = window.__QV__.invoke('pick_media');"));
  ASSERT_EQ(wait_dialog(), "open||multiple|Media");
  ASSERT_TRUE(host().request("dialog cancel"));
  // Cancelling is no error: picking media then gives an empty list, and picking an export path
  // gives null, as the last check shows.
  EXPECT_EQ(*host().eval("return await window.picked;"), "[]");

  ASSERT_TRUE(host().eval(
      "window.picked = window.__QV__.invoke('pick_export_path', {defaultName: 'My cut.mp4'});"));
  EXPECT_EQ(wait_dialog(), "save|My cut.mp4|single|");
  // final.mp4 does not exist yet, as is usual for an export; the save dialog has to take a new
  // name.
  ASSERT_TRUE(accept(dir + "/final.mp4"));
  EXPECT_EQ(*host().eval("return await window.picked;"), "\"" + dir + "/final.mp4\"");

  ASSERT_TRUE(host().eval(
      "window.picked = window.__QV__.invoke('pick_export_path', {defaultName: 'x.mp4'});"));
  ASSERT_EQ(wait_dialog(), "save|x.mp4|single|");
  ASSERT_TRUE(host().request("dialog cancel"));
  EXPECT_EQ(*host().eval("return await window.picked;"), "null");
}

// The native gate itself: a message that names the trusted origin is served only while
// the trusted page is shown.
TEST_F(Dashboard, TheGateServesTheStudioPageAndNothingAfterItNavigatesAway) {
  ASSERT_TRUE(stub().wait_report("dashboard ", 60s));
  // The message names the trusted origin while the studio is on show, so the command runs and
  // replaces the project saved when the dashboard loaded.
  EXPECT_EQ(forged_message_answer(), R"({"ok":null})");
  EXPECT_EQ(testing::read_file(project_file()), "forged");

  // Last: the window leaves the studio.
  ASSERT_TRUE(host().eval("location.href = '" + stub().other_origin() + "/away';"));
  auto away = stub().wait_report("away ");
  ASSERT_TRUE(away);
  EXPECT_NE(away->find(R"("api":"undefined","handler":"undefined")"), std::string::npos) << *away;
  // The message is the same as before, with the same origin in it; only the page on show has
  // changed.
  EXPECT_EQ(forged_message_answer(), "rejected: this page may not call the app");
  EXPECT_EQ(testing::read_file(project_file()), "forged");
  // The microphone goes with the page as well: the dashboard was granted it, the page now on show
  // is not.
  EXPECT_EQ(
      *host().eval(
          "try { await navigator.mediaDevices.getUserMedia({audio: true}); return 'granted'; }"
          " catch (e) { return e.name; }"),
      "\"NotAllowedError\"");
}

TEST(Window, TheBootPageIsRefusedByTheGateToo) {
  StudioStub stub;
  TempDir data;
  stub.set_health(StudioStub::Health::hang);
  StudioHost host(stub.origin(), data.path());
  // The message must be sent from the boot page, so its document has to be there first. The
  // hanging probe keeps it from moving on.
  ASSERT_TRUE(host.wait_for("!!document.getElementById('status')", "true"));
  auto answer =
      host.request("eval_in qv-bridge try { await window.webkit.messageHandlers.qv.postMessage(['" +
                   stub.origin() +
                   "', 'paths_exist', '{\"paths\":[]}']); return 'served'; }"
                   " catch (e) { return 'rejected: ' + e.message; }");
  // The message claims the studio's origin, but the page on show is local, and origin_of gives
  // such pages the empty origin.
  EXPECT_EQ(answer ? *answer : answer.error(), "rejected: this page may not call the app");
}

// The window manager gets the app's own icon, from the icon theme beside the executable:
// _NET_WM_ICON holds icons at sizes we draw, in the accent colour (which a fallback from
// the desktop's theme would not be).
TEST(Window, CarriesTheAppIcon) {
  StudioStub stub;
  TempDir data;
  stub.set_health(StudioStub::Health::hang);
  StudioHost host(stub.origin(), data.path());
  auto xid = host.request("xid");
  ASSERT_TRUE(xid) << xid.error();
  ProcessRunner runner;
  // "_NET_WM_ICON=" and then each icon's width, height and ARGB pixels, comma-separated;
  // all of it (xprop cuts long properties short by default).
  auto printed = runner.run("/usr/bin/xprop", {"-id", *xid, "-len", "16777216", "-notype", "-f",
                                               "_NET_WM_ICON", "32c", "=$0+\\n", "_NET_WM_ICON"});
  ASSERT_TRUE(printed && printed->exit_code == 0);
  const std::string& text = printed->stdout_bytes;
  ASSERT_TRUE(text.starts_with("_NET_WM_ICON=")) << text;
  std::vector<unsigned long> values;
  std::istringstream numbers(text.substr(text.find('=') + 1));
  for (std::string number; std::getline(numbers, number, ',');) {
    values.push_back(std::stoul(number));
  }

  // Colours are ARGB, so the leading ff means fully opaque. The match is exact, and edge pixels
  // blended with their surroundings do not count.
  const unsigned long kAccent = 0xff6d4bff;
  std::set<unsigned long> sizes;
  // Each icon takes two values for its size and then its pixels: a 16x16 icon fills 2 + 256 = 258
  // values, so the next one starts at index 258.
  for (std::size_t at = 0; at + 2 <= values.size();) {
    const unsigned long width = values[at], height = values[at + 1];
    // Checked before the iterators are formed, since a cut property would otherwise send them past
    // the end of values.
    ASSERT_LE(at + 2 + width * height, values.size()) << "a cut icon at " << at;
    EXPECT_EQ(width, height);
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(at + 2);
    const auto last = first + static_cast<std::ptrdiff_t>(width * height);
    EXPECT_NE(std::find(first, last, kAccent), last)
        << width << "x" << height << " has no pixel of the accent colour";
    sizes.insert(width);
    at += 2 + width * height;
  }
  const std::set<unsigned long> drawn = {16, 24, 32, 48, 64, 128, 256, 512};
  // Needed beside the check below, because std::includes holds for an empty set as well.
  EXPECT_FALSE(sizes.empty());
  // The property may hold some of the drawn sizes only, but no others. std::includes needs sorted
  // ranges, which std::set provides.
  EXPECT_TRUE(std::includes(drawn.begin(), drawn.end(), sizes.begin(), sizes.end()))
      << "an icon size that is not drawn: " << ::testing::PrintToString(sizes);
}

// A window that cannot start says why on standard error and ends with status 1, opening
// nothing. A studio origin that could break out of the boot script's string literal is
// refused like one that is no web origin at all.
TEST(Window, RefusesToStartOverAStudioOriginItCannotTrust) {
  // The origin is a copy that can be written to, because argv takes char* and not const char*.
  for (std::string origin : {"ftp://studio.example", "https://studio\".example"}) {
    SCOPED_TRACE(origin);
    TempDir home;
    const std::string errors = (home / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // At the end of its input the host closes a window that did open, so it ends either way.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Errors go to a file rather than a pipe, so the host cannot block on a full pipe while the
    // test only waits for it to end.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // The equals sign belongs to the comparison, so that only these two variables are left out
      // and not others whose names begin alike.
      if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("HOME=")) env.emplace_back(*e);
    }
    env.push_back("XDG_DATA_HOME=" + home.path().string());
    env.push_back("HOME=" + home.path().string());
    std::vector<char*> envp;
    // The pointers are taken only after the last push_back. Growing env may move its strings, and
    // pointers into them would then dangle.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = (testing::bin_dir() / "qv_studio_host").string();
    char* argv[] = {const_cast<char*>(program.c_str()), origin.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A hang guard only.
    const auto until = std::chrono::steady_clock::now() + 60s;
    // With WNOHANG, waitpid returns 0 while the host is still running. After a timeout the killed
    // host is waited for as well, so no zombie stays behind.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the host did not end";
      }
      std::this_thread::sleep_for(50ms);
    }
    // The exit code means something only after a normal exit, so a host ended by a signal fails
    // here whatever its number.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The line break straight after the origin makes sure that it is reported in full and
    // unchanged, quote included.
    EXPECT_NE(testing::read_file(errors).find(
                  "error while running QV Studio desktop: the studio origin is not an http(s) "
                  "origin: " +
                  origin + "\n"),
              std::string::npos)
        << testing::read_file(errors);
  }
}

// Closing the window ends the app at once, and takes a running export's ffmpeg with it.
TEST(Window, ClosingEndsTheAppAndItsExport) {
  StudioStub stub;
  TempDir data, out;
  stub.set_page("/dashboard", "<!doctype html><title>studio</title>");
  StudioHost host(stub.origin(), data.path());
  ASSERT_TRUE(host.wait_for("typeof window.__QV__", "\"object\"", 30s));
  const std::string output = (out.path() / "closing.mp4").string();
  // The export's promise is neither awaited nor returned, so eval comes back while the rendering
  // goes on.
  ASSERT_TRUE(host.eval(
      "window.progressed = false;"
      "window.__QV__.listen('export://progress', () => { window.progressed = true; });"
      "window.__QV__.invoke('export_render', {manifest: {version: 1, output: {path: '" +
      output + "', width: 1920, height: 1080, fps: 30}, durationSec: 20, video: [{sourcePath: '" +
      testing::media().long_clip + "', srcInSec: 0, durSec: 20, atSec: 0}]}});"));
  // Progress shows that rendering has begun; closing any earlier might find no ffmpeg to take
  // along.
  ASSERT_TRUE(host.wait_for("window.progressed", "true", 30s));
  // ffmpeg renders into a file of its own beside the output.
  ASSERT_TRUE(testing::process_running_with(out.path().string()));
  auto status = host.close();
  ASSERT_TRUE(status) << "the app did not exit";
  // Closing during an export is still an ordinary end, with status 0 and not a death by signal.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(testing::process_running_with(out.path().string()));
}

// The web process of the app running as process group `group`, or 0.
pid_t web_process_of(pid_t group) {
  for (int pid : testing::processes_in_group(group)) {
    // Linux keeps only the first 15 characters of a process name, which is why the last letter is
    // missing.
    if (testing::process_name(pid).starts_with("WebKitWebProces")) return pid;
  }
  return 0;
}

// A crashed page comes back through the boot page instead of leaving a blank window.
TEST(Window, ACrashedPageComesBack) {
  StudioStub stub;
  TempDir data;
  stub.set_page("/dashboard", "<!doctype html><title>studio</title>");
  StudioHost host(stub.origin(), data.path());
  ASSERT_TRUE(host.wait_for("typeof window.__QV__", "\"object\"", 30s));
  // A mark on the old document. It is lost with the web process, so its absence tells a new page
  // from the old one.
  ASSERT_TRUE(host.eval("window.before = true;"));
  const pid_t page = web_process_of(host.pid());
  // This has to stop the test here: kill with pid 0 would signal the test's own process group.
  ASSERT_NE(page, 0);
  ::kill(page, SIGKILL);  // as the kernel's out-of-memory killer would
  // Both halves must hold at once. The boot page in between gives "undefined new", and a page that
  // had survived would give "object old".
  ASSERT_TRUE(host.wait_for("typeof window.__QV__ + (window.before ? ' old' : ' new')",
                            "\"object new\"", 30s));
  EXPECT_EQ(*host.request("uri"), stub.origin() + "/dashboard");
  // An empty list gets an empty answer, which shows that commands reach the app from the new web
  // process as well.
  EXPECT_EQ(*host.eval("return await window.__QV__.invoke('paths_exist', {paths: []});"), "[]");
}

// The studio is served over https, as it is for users: the page must still play local
// media from the loopback server and may use the microphone for voice-overs.
TEST(HttpsStudio, PlaysLocalMediaAndRecords) {
  TempDir site, data;
  ProcessRunner runner;
  auto made = runner.run(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
       "-keyout", (site / "key.pem").string(), "-out", (site / "cert.pem").string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  testing::write_file(
      site / "dashboard.html",
      "<!doctype html><html><body><video id=\"player\" muted></video></body></html>");
  const std::string port = std::to_string(testing::free_port());
  // -WWW serves files relative to the working directory, hence the cd. With exec the server takes
  // the place of the shell, so the spawned process is openssl itself.
  auto server = runner.spawn("/bin/sh", {"-c", "cd '" + site.path().string() +
                                                   "' && exec /usr/bin/openssl s_server -quiet -WWW"
                                                   " -accept 127.0.0.1:" +
                                                   port + " -cert cert.pem -key key.pem"});
  ASSERT_TRUE(server);
  const std::string origin = "https://127.0.0.1:" + port;
  // s_server listens once it has read its key.
  bool listening = false;
  // A plain TCP connection is enough to see that the server listens. Each of the up to 200 tries
  // uses a new socket, because one whose connect has failed should not be used again.
  for (int i = 0; i < 200 && !listening; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening);
  StudioHost host(origin, data.path());
  // Loaded directly, because this server has only plain files: there is no health endpoint for the
  // boot page to probe, and the page is called dashboard.html, not dashboard.
  ASSERT_TRUE(host.request("load " + origin + "/dashboard.html"));
  ASSERT_TRUE(host.wait_for("typeof window.__QV__", "\"object\"", 30s));
  // Playback and recording are tried together: the video runs for half a second before the
  // microphone is opened, and the position is read after both have been stopped.
  auto result = host.eval(
      "const v = document.getElementById('player');"
      "v.src = window.__QV__.mediaUrl('" +
      testing::media().long_clip +
      "');"
      "await v.play();"
      "await new Promise((r) => setTimeout(r, 500));"
      "const stream = await navigator.mediaDevices.getUserMedia({audio: true});"
      "const tracks = stream.getAudioTracks().length;"
      "stream.getTracks().forEach((t) => t.stop()); v.pause();"
      "return {played: v.currentTime > 0, tracks};");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, R"({"played":true,"tracks":1})");
}

}  // namespace
}  // namespace qv
