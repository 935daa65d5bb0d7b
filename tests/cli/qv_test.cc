#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "cli/launch.h"
#include "cli/parsed_json.h"
#include "ffmpeg/runner.h"
#include "support/lease_holder.h"
#include "support/manifest_builder.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

using testing::ManifestBuilder;
using testing::StandardError;

// One second of the test clip, exported at 320x180 to `output`.
std::string one_second_to(const std::filesystem::path& output) {
  return ManifestBuilder()
      .output(output.string())
      .size(320, 180, 30)
      .clip(testing::media().clip, 0, 1, 0)
      .json();
}

// A manifest of a 320x180, 30 fps edit into `output`: `video` is the list's inside, `rest`
// further keys (",\"audio\":[...]").
std::string manifest_json(const std::string& output, int duration_sec, const std::string& video,
                          const std::string& rest = "") {
  return R"({"version":1,"output":{"path":)" + to_json(output) +
         R"(,"width":320,"height":180,"fps":30},"durationSec":)" + std::to_string(duration_sec) +
         R"(,"video":[)" + video + "]" + rest + "}";
}

// One second of `path` at `at_sec`, with `extra` keys.
// `text` with what tells apart the render file names of two runs (the owner and the random
// digits after ".part-") left out.
std::string without_render_file_names(std::string text) {
  for (std::size_t at = 0; (at = text.find(".part-", at)) != std::string::npos; at += 6) {
    const std::size_t end = text.find_first_of(".\"", at + 6);
    if (end != std::string::npos) text.erase(at + 6, end - (at + 6));
  }
  return text;
}

std::string second_of(const std::string& path, int at_sec = 0, const std::string& extra = "") {
  return R"({"sourcePath":)" + to_json(path) + R"(,"srcInSec":0,"durSec":1,"atSec":)" +
         std::to_string(at_sec) + extra + "}";
}

// How a job's error shows on standard error.
std::string error_line(const std::string& text, StandardError where) {
  return (where == StandardError::terminal ? text : R"({"error":)" + to_json(text) + "}") + "\n";
}

// The lines of `text` that are not one JSON object each; one not ended by "\n" is not.
std::vector<std::string> non_json_lines(const std::string& text) {
  std::vector<std::string> lines;
  simdjson::dom::parser parser;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    simdjson::dom::object object;
    if (end == std::string::npos || parser.parse(line).get(object) != simdjson::SUCCESS) {
      lines.push_back(line);
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class QvCommandLine : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DATA_HOME", temp_.path().c_str(), 1); }

  RunOutput qv(std::vector<std::string> args) {
    auto out = runner_.run(testing::bin_dir() / "qv", args);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : RunOutput{};
  }

  // qv run from a working directory, with a standard input, or with its standard error on
  // a terminal.
  RunOutput qv(std::vector<std::string> args, const testing::Launch& how) {
    auto out = testing::launch(testing::bin_dir() / "qv", args, how);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : RunOutput{};
  }

  std::filesystem::path data() const { return temp_.path() / "com.quorvane.studio"; }

  // A job that keeps ffmpeg busy for a good while on real media: a 1080p proxy of a 20 s
  // clip, or a 1080p export of it with a text overlay, whose picture goes into the
  // export's temporary folder.
  std::vector<std::string> long_job(const std::string& verb) {
    if (verb == "proxy") return {"proxy", testing::media().long_clip, "--height", "1080"};
    const auto manifest = temp_ / "manifest.json";
    testing::write_file(manifest,
                        ManifestBuilder()
                            .output((temp_ / "out.mp4").string())
                            .clip(testing::media().long_clip, 0, 20, 0)
                            .text("Title", 0, 20, R"(,"yFrac":0.3,"color":"#ffffff","sizePct":10)")
                            .json());
    return {"export", manifest.string()};
  }

  // Starts qv (under `wrapper`, a program and its arguments, when given) and returns once it
  // reports progress: its ffmpeg is running. Standard error so far goes to `err`.
  std::optional<SpawnedProcess> start_running(const std::vector<std::string>& args,
                                              std::string& err,
                                              std::vector<std::string> wrapper = {}) {
    const std::string qv = (testing::bin_dir() / "qv").string();
    if (wrapper.empty())
      wrapper = {qv};
    else
      wrapper.push_back(qv);
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    auto spawned = runner_.spawn(wrapper.front(),
                                 std::vector<std::string>(wrapper.begin() + 1, wrapper.end()));
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return std::nullopt;
    while (auto event = next_event(*spawned)) {
      if (event->kind != ProcessEvent::Kind::stderr_line) continue;
      err += event->text + "\n";
      if (event->text.find("://progress") != std::string::npos) return std::move(*spawned);
    }
    ADD_FAILURE() << "qv ended before any progress: " << err;
    return std::nullopt;
  }

  // Reads the rest of qv's standard error into `err`; its exit status (none for a signal).
  std::optional<int> finish(SpawnedProcess& process, std::string& err) {
    std::optional<int> status;
    while (auto event = next_event(process)) {
      if (event->kind == ProcessEvent::Kind::stderr_line) err += event->text + "\n";
      if (event->kind == ProcessEvent::Kind::terminated) status = event->exit_code;
    }
    return status;
  }

  // The next event, or none at the end; a hang guard kills qv rather than wait for ever.
  static std::optional<ProcessEvent> next_event(SpawnedProcess& process) {
    if (!process.events.wait_until(ProcessStream::Clock::now() + std::chrono::seconds(90))) {
      ADD_FAILURE() << "qv hung";
      process.child->kill();
    }
    return process.events.next();
  }

  // The names in `dir` (none when it does not exist).
  static std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
      names.insert(it->path().filename().string());
    }
    return names;
  }

  testing::TempDir temp_;
  ProcessRunner runner_{testing::bin_dir()};
};

TEST_F(QvCommandLine, AStopSignalCancelsTheRunningJobWhichCleansUp) {
  struct Case {
    const char* verb;
    int signal;
  };
  const Case cases[] = {{"proxy", SIGTERM},
                        {"proxy", SIGINT},
                        {"proxy", SIGHUP},
                        {"export", SIGTERM},
                        {"export", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + strsignal(c.signal));
    std::string err;
    auto job = start_running(long_job(c.verb), err);
    ASSERT_TRUE(job);
    ASSERT_EQ(::kill(job->child->pid(), c.signal), 0);
    EXPECT_EQ(finish(*job, err), 130) << err;
    EXPECT_TRUE(err.ends_with("\n{\"error\":\"canceled\"}\n")) << err;
    // No unfinished proxy, export folder or output is left, and no ffmpeg writing one.
    EXPECT_EQ(names_in(data() / "proxies"), std::set<std::string>{});
    EXPECT_EQ(names_in(data() / "tmp"), std::set<std::string>{});
    auto top = names_in(temp_.path());
    top.erase("manifest.json");
    EXPECT_EQ(top, std::set<std::string>{"com.quorvane.studio"});
    EXPECT_FALSE(testing::process_running_with(temp_.path().string()));
  }
}

// kill -9 leaves an export's temporary folder, its render file beside the output and the
// record of it, or a proxy's unfinished build; the next start removes them, whatever the
// next job is, but not what a live process holds.
TEST_F(QvCommandLine, TheNextStartRemovesWhatAKilledJobLeftButNotWhatALiveOneHas) {
  struct Case {
    const char* verb;
    std::filesystem::path folder;
    std::set<std::string> left;  // the shapes kill -9 leaves there
    std::string live;            // a leftover-like name that a live process holds
  };
  const Case cases[] = {
      {"export", data() / "tmp", {"qv-export-", "qv-render-"}, "qv-export-1-2-3"},
      {"proxy", data() / "proxies", {"-1080.mp4.part-"}, "k-720.mp4.part-1-2-00ff.mp4"},
  };
  auto render_files = [&] {
    std::set<std::string> names;
    for (const auto& name : names_in(temp_.path())) {
      if (name.starts_with(".out.mp4.part-")) names.insert(name);
    }
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    std::string err;
    auto job = start_running(long_job(c.verb), err);
    ASSERT_TRUE(job);
    ASSERT_EQ(::kill(job->child->pid(), SIGKILL), 0);
    EXPECT_EQ(finish(*job, err), std::nullopt);
    // kill -9 gives no chance to clean up.
    std::set<std::string> shapes;
    for (const auto& name : names_in(c.folder)) {
      for (const auto& shape : c.left) {
        if (name.find(shape) != std::string::npos) shapes.insert(shape);
      }
    }
    ASSERT_EQ(shapes, c.left);
    ASSERT_EQ(names_in(c.folder).size(), c.left.size());
    ASSERT_EQ(render_files().size(), c.verb == std::string("export") ? 1u : 0u);
    if (c.verb == std::string("export")) {
      std::filesystem::create_directory(c.folder / c.live);
    } else {
      testing::write_file(c.folder / c.live, "");
    }
    testing::LeaseHolder live({c.folder / c.live});
    ASSERT_TRUE(live.held());

    EXPECT_EQ(qv({"commands"}).exit_code, 0);
    EXPECT_EQ(names_in(c.folder), std::set<std::string>{c.live});
    EXPECT_EQ(render_files(), std::set<std::string>{});
    live.kill();
    std::filesystem::remove(c.folder / c.live);
  }
}

// A qv in another PID namespace (a container or sandbox sharing the home folder) exports a
// windowed edit while a qv outside starts: the outside one sees other processes under the
// same ids, and must still leave the live export's folder, pieces and render file alone.
TEST_F(QvCommandLine, AStartInAnotherPidNamespaceLeavesALiveExportAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root here";
  const auto output = temp_ / "out.mp4";
  ManifestBuilder edit;
  edit.output(output.string()).size(1280, 720, 30);
  for (int i = 0; i < 20; ++i) edit.clip(testing::media().long_clip, i % 10, 1, i);
  const auto manifest = temp_ / "windows.json";
  testing::write_file(manifest, edit.json());
  std::string err;
  auto inside = start_running({"export", manifest.string()}, err,
                              {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"});
  ASSERT_TRUE(inside);
  ASSERT_EQ(names_in(data() / "tmp").size(), 2u);  // the export's folder and its record

  EXPECT_EQ(qv({"call", "proxy_storage"}).exit_code, 0);
  EXPECT_EQ(names_in(data() / "tmp").size(), 2u);
  EXPECT_EQ(finish(*inside, err), 0) << err;
  EXPECT_EQ(testing::count_frames(output), 600) << err;
}

// A destination name of up to 255 bytes is a legal name, so it exports: the render file's
// name is cut to fit beside it.
TEST_F(QvCommandLine, ALongDestinationNameExports) {
  for (std::size_t length : {240, 255}) {
    const std::string name = std::string(length - 4, 'n') + ".mp4";
    const auto manifest = temp_ / "long.json";
    testing::write_file(manifest, one_second_to(temp_ / name));
    auto out = qv({"export", manifest.string()});
    EXPECT_EQ(out.exit_code, 0) << length << ": " << out.stderr_bytes;
    EXPECT_EQ(testing::count_frames(temp_ / name), 30) << length;
    EXPECT_EQ(names_in(temp_.path()),
              (std::set<std::string>{"com.quorvane.studio", "long.json", name}));
    std::filesystem::remove(temp_ / name);
  }
}

// kill -9 leaves the file the export was rendering into beside its output; the next export
// to that path removes it, and only names of that exact shape: a user's files that merely
// begin like one stay.
TEST_F(QvCommandLine, TheNextExportToAPathRemovesWhatAKilledOneLeftThere) {
  std::string err;
  auto job = start_running(long_job("export"), err);
  ASSERT_TRUE(job);
  ASSERT_EQ(::kill(job->child->pid(), SIGKILL), 0);
  EXPECT_EQ(finish(*job, err), std::nullopt);
  auto left = names_in(temp_.path());
  left.erase("manifest.json");
  left.erase("com.quorvane.studio");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->starts_with(".out.mp4.part-")) << *left.begin();
  const std::set<std::string> users = {
      ".out.mp4.part-999999-123-my notes about the cut.txt", ".out.mp4.part-999999-123",
      ".out.mp4.part-999999-123-0123456789abcdef.mp4.txt", ".out.mp4.part-notes.mp4"};
  for (const auto& name : users) testing::write_file(temp_ / name, "mine");

  const auto small = temp_ / "small.json";
  testing::write_file(small, one_second_to(temp_ / "out.mp4"));
  auto out = qv({"export", small.string()});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
  std::set<std::string> expected = {"com.quorvane.studio", "manifest.json", "out.mp4",
                                    "small.json"};
  expected.insert(users.begin(), users.end());
  EXPECT_EQ(names_in(temp_.path()), expected);
}

// Ctrl-C while the export still probes its many audio sources stops it there: nothing is
// rendered.
TEST_F(QvCommandLine, AStopSignalDuringThePreflightCancels) {
  ManifestBuilder edit;
  edit.output((temp_ / "out.mp4").string()).size(320, 180, 30).clip(testing::media().clip, 0, 2, 0);
  for (int i = 0; i < 150; ++i) {
    const auto copy = temp_ / ("tone" + std::to_string(i) + ".wav");
    std::filesystem::copy_file(testing::media().tone, copy);
    edit.sound(copy.string(), 0, 0.1, 0, 0.1);
  }
  const auto manifest = temp_ / "manifest.json";
  testing::write_file(manifest, edit.json());
  auto job = runner_.spawn(testing::bin_dir() / "qv", {"export", manifest.string()});
  ASSERT_TRUE(job) << job.error();
  const auto probing = (temp_ / "tone").string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!testing::process_running_with(probing) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(job->child->pid(), SIGINT), 0);
  std::string err;
  EXPECT_EQ(finish(*job, err), 130) << err;
  EXPECT_TRUE(err.ends_with("{\"error\":\"canceled\"}\n")) << err;
  EXPECT_EQ(err.find("://progress"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(temp_ / "out.mp4"));
  EXPECT_FALSE(testing::process_running_with(temp_.path().string()));
}

// The verbs that chain commands carry each reply's values on (the proxy key, the probed
// length and audio streams, a proxy built before) and print the file the job made.
TEST_F(QvCommandLine, VerbsPrintWhatTheirJobsMade) {
  const auto source = temp_ / "say \"hi\" \\ o.mp4";
  std::filesystem::copy_file(testing::media().clip, source);

  auto proxy = qv({"proxy", source.string()});
  ASSERT_EQ(proxy.exit_code, 0) << proxy.stderr_bytes;
  ASSERT_TRUE(proxy.stdout_bytes.ends_with("-720.mp4\n")) << proxy.stdout_bytes;
  const std::filesystem::path made = proxy.stdout_bytes.substr(0, proxy.stdout_bytes.size() - 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(made));
  auto again = qv({"proxy", source.string()});  // found, not built again: no progress
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.stdout_bytes, proxy.stdout_bytes);
  EXPECT_EQ(again.stderr_bytes, "");

  auto split = qv({"split", source.string()});
  EXPECT_EQ(split.exit_code, 0) << split.stderr_bytes;
  const std::string name = made.filename().string();
  const auto track = made.parent_path() / (name.substr(0, name.size() - 8) + "-a0.flac");
  EXPECT_NE(split.stdout_bytes.find(R"("index":0)"), std::string::npos) << split.stdout_bytes;
  EXPECT_TRUE(std::filesystem::is_regular_file(track)) << split.stdout_bytes;

  const auto manifest = temp_ / "manifest.json";
  const auto output = temp_ / "out.mp4";
  testing::write_file(manifest, one_second_to(output));
  auto exported = qv({"export", manifest.string()});
  EXPECT_EQ(exported.exit_code, 0) << exported.stderr_bytes;
  EXPECT_EQ(exported.stdout_bytes, output.string() + "\n");
}

TEST_F(QvCommandLine, CallPrintsTheReplyAsJson) {
  auto out = qv({"call", "paths_exist", R"({"paths":["/etc/hostname","/nope","/tmp"]})"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, "[true,false,false]\n");
  EXPECT_EQ(out.stderr_bytes, "");
}

TEST_F(QvCommandLine, SavesAndReloadsInTheApplicationDataDirectory) {
  EXPECT_EQ(qv({"call", "project_save", R"({"json":"{\"clips\":[]}"})"}).stdout_bytes, "null\n");
  EXPECT_EQ(testing::read_file(data() / "editor-project.json"), R"({"clips":[]})");
  EXPECT_EQ(qv({"call", "project_load"}).stdout_bytes, "\"{\\\"clips\\\":[]}\"\n");

  EXPECT_EQ(qv({"call", "library_write", R"({"key":"My Project #1","json":"x"})"}).exit_code, 0);
  EXPECT_EQ(testing::read_file(data() / "projects" / "myproject1.json"), "x");
}

// A file named on the command line that cannot be read is refused in the system's words:
// the media commands would take a missing file for one that holds nothing. Jobs (export,
// proxy, split) say it as they say their other errors: on a pipe, as JSON.
TEST_F(QvCommandLine, RejectionsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const std::string gone = (temp_ / "gone.mp4").string();
  const std::string folder = temp_.path().string();
  const std::string no_file = "\"" + gone + "\": No such file or directory";
  const Case cases[] = {
      {{"call", "nope"}, "command \"nope\" not found\n"},
      {{"call", "library_read", "{}"}, "missing argument \"key\" for command \"library_read\"\n"},
      {{"call", "enhance_local", R"({"inputPath":"","opts":{}})"},
       "On-device audio cleanup is disabled in this build"},
      {{"probe", gone}, no_file + "\n"},
      {{"probe", "--", "-gone.mp4"}, "\"-gone.mp4\": No such file or directory\n"},
      {{"probe", folder}, "\"" + folder + "\": Is a directory\n"},
      {{"split", gone}, error_line(no_file, StandardError::pipe)},
      {{"proxy", "-q", gone}, error_line(no_file, StandardError::pipe)},
      {{"export", folder + "/gone.json"},
       error_line("\"" + folder + "/gone.json\": No such file or directory", StandardError::pipe)},
  };
  for (const auto& c : cases) {
    auto out = qv(c.args);
    EXPECT_EQ(out.exit_code, 1) << c.args[1];
    EXPECT_EQ(out.stdout_bytes, "");
    EXPECT_EQ(out.stderr_bytes.rfind(c.stderr_text, 0), 0u) << out.stderr_bytes;
  }
}

// A file ffmpeg cannot read is refused with ffmpeg's reason, as one the system cannot open
// is: its probe would pass for a file of nothing, and its split for one with no sound.
TEST_F(QvCommandLine, FilesFfmpegCannotReadAreRefused) {
  for (const auto& file : testing::broken_media(temp_.path())) {
    const std::string text = "\"" + file.path + "\": Invalid data found when processing input";
    const std::pair<std::vector<std::string>, std::string> runs[] = {
        {{"probe", file.path}, text + "\n"},
        {{"split", "-q", file.path}, error_line(text, StandardError::pipe)}};
    for (const auto& [args, stderr_text] : runs) {
      auto out = qv(args);
      EXPECT_EQ(out.exit_code, 1) << args[0] << " of the " << file.what << " file";
      EXPECT_EQ(out.stdout_bytes, "") << args[0] << " of the " << file.what << " file";
      EXPECT_EQ(out.stderr_bytes, stderr_text) << args[0] << " of the " << file.what << " file";
    }
  }
  // A sound with a cover picture is read: no moving picture, but its cover art said.
  auto cover = qv({"probe", testing::cover_art_mp3(temp_.path())});
  EXPECT_EQ(cover.exit_code, 0) << cover.stderr_bytes;
  EXPECT_NE(cover.stdout_bytes.find(R"("hasVideo":false,)"), std::string::npos);
  EXPECT_NE(cover.stdout_bytes.find(R"(,"error":null,"hasCoverArt":true,)"), std::string::npos)
      << cover.stdout_bytes;
}

TEST_F(QvCommandLine, CommandsListsTheTableAndBadUsageIsStatusTwo) {
  auto listed = qv({"commands"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.stdout_bytes.find("paths_exist        sync\n"), std::string::npos);
  EXPECT_NE(listed.stdout_bytes.find("enhance_local      async\n"), std::string::npos);
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"frobnicate"},
                    std::vector<std::string>{"call"}}) {
    EXPECT_EQ(qv(args).exit_code, 2);
  }
}

// Help, the version and usage errors are answered before the application starts, which
// would clear the leftovers of dead processes from the data directory. Options may come
// before or after a verb's arguments, and "--" ends them.
TEST_F(QvCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string stdout_start;
    std::string stderr_start;
  };
  const std::string usage = "Usage: qv VERB [OPTION...] [ARGUMENT...]\n";
  const std::string height = "qv: proxy takes --height 720 or --height 1080\n";
  const Case answered[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--help", "--frobnicate"}, 0, usage, ""},
      {{"--version"}, 0, "qv (Quorvane Studio) " QV_VERSION "\n", ""},
      {{"export", "--help"}, 0, "Usage: qv export [--dry-run] MANIFEST\n", ""},
      {{"proxy", "x.mp4", "-h"}, 0, "Usage: qv proxy [--height N] FILE\n", ""},
      {{"help", "call"}, 0, "Usage: qv call COMMAND [JSON]\n", ""},
      {{}, 2, "", usage},
      {{"--frobnicate"}, 2, "", "qv: unknown option: --frobnicate\n" + usage},
      {{"frobnicate"}, 2, "", "qv: unknown verb: frobnicate\n" + usage},
      {{"--", "--help"}, 2, "", "qv: unknown verb: --help\n"},
      {{"help", "nope"}, 2, "", "qv: unknown verb: nope\n"},
      {{"export", "--nope", "x.json"},
       2,
       "",
       "qv: unknown option for export: --nope\nUsage: qv export [--dry-run] MANIFEST\n"},
      {{"export", "--dry-run"},
       2,
       "",
       "qv: export takes a manifest file, optionally after --dry-run\n"},
      {{"export", "--dry-run=yes", "x.json"}, 2, "", "qv: --dry-run takes no value\n"},
      {{"export", "-q=1", "x.json"}, 2, "", "qv: -q takes no value\n"},
      {{"probe", "-q", "x.mp4"}, 2, "", "qv: unknown option for probe: -q\n"},
      {{"export", "a.json", "b.json"}, 2, "", "qv: export takes a manifest file"},
      {{"proxy", "x.mp4", "--height", "99"}, 2, "", height},
      {{"proxy", "x.mp4", "--height"}, 2, "", height},
      {{"proxy", "--height=", "x.mp4"}, 2, "", height},
      {{"proxy", "--dry-run", "x.mp4"}, 2, "", "qv: unknown option for proxy: --dry-run\n"},
      {{"call"}, 2, "", "qv: call takes a command and JSON\nUsage: qv call COMMAND [JSON]\n"},
      {{"call", "paths_exist", "{}", "x"}, 2, "", "qv: call takes a command and JSON\n"},
      {{"commands", "x"}, 2, "", "qv: commands takes no arguments\n"},
      {{"commands", "-v"}, 2, "", "qv: unknown option for commands: -v\n"},
      {{"probe"}, 2, "", "qv: probe takes one media file\n"},
      {{"split", "a.mp4", "b.mp4"}, 2, "", "qv: split takes one media file\n"},
  };
  // An export folder of a process that is gone (no process has that id).
  const auto leftover = data() / "tmp" / "qv-export-999999999-1-1";
  std::filesystem::create_directories(leftover);
  for (const auto& c : answered) {
    std::string shown;
    for (const auto& arg : c.args) shown += " " + arg;
    SCOPED_TRACE("qv" + shown);
    auto out = qv(c.args, {.standard_error = StandardError::terminal});
    EXPECT_EQ(out.exit_code, c.exit_code) << out.stderr_bytes;
    EXPECT_TRUE(out.stdout_bytes.starts_with(c.stdout_start)) << out.stdout_bytes;
    EXPECT_TRUE(out.stderr_bytes.starts_with(c.stderr_start)) << out.stderr_bytes;
    EXPECT_EQ(c.exit_code == 0 ? out.stderr_bytes : out.stdout_bytes, "");
    if (c.exit_code != 2) continue;
    // On a pipe the same error is one JSON line, with the usage that goes with it.
    auto piped = qv(c.args);
    EXPECT_EQ(piped.exit_code, 2);
    EXPECT_EQ(non_json_lines(piped.stderr_bytes), std::vector<std::string>{}) << piped.stderr_bytes;
    const ParsedJson line(piped.stderr_bytes);
    const std::string first = c.stderr_start.substr(0, c.stderr_start.find('\n'));
    const std::string error = first.starts_with("qv: ") ? first.substr(4) : "no verb given";
    EXPECT_TRUE(line.field<std::string>("error").value_or("").starts_with(error))
        << piped.stderr_bytes;
    EXPECT_TRUE(line.field<std::string>("usage").value_or("").starts_with("Usage: qv "));
  }
  EXPECT_TRUE(std::filesystem::exists(leftover));
  EXPECT_EQ(names_in(data()), std::set<std::string>{"tmp"});

  // These reach the application with their options: the proxy's height is the one asked
  // for wherever the option stands.
  const std::string& clip = testing::media().clip;
  struct Accepted {
    std::vector<std::string> args;
    std::string stdout_part;
  };
  const Accepted accepted[] = {
      {{"proxy", "--height=1080", clip}, "-1080.mp4"},
      {{"proxy", clip, "-q", "--height", "720"}, "-720.mp4"},
      {{"split", "--quiet", clip}, R"("index":0)"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto out = qv(c.args);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_NE(out.stdout_bytes.find(c.stdout_part), std::string::npos) << out.stdout_bytes;
  }
  // An option after the verb's argument counts as one before it.
  const auto manifest = temp_ / "manifest.json";
  testing::write_file(manifest,
                      R"({"version":1,"output":{"path":")" + (temp_ / "out.mp4").string() +
                          R"(","width":320,"height":180,"fps":30},"durationSec":1,)"
                          R"("video":[{"sourcePath":")" +
                          testing::media().clip + R"(","srcInSec":0,"durSec":1,"atSec":0}]})");
  auto before = qv({"export", "--dry-run", manifest.string()});
  auto after = qv({"export", manifest.string(), "--dry-run"});
  EXPECT_EQ(before.exit_code, 0) << before.stderr_bytes;
  EXPECT_TRUE(before.stdout_bytes.starts_with("[\"")) << before.stdout_bytes;
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(without_render_file_names(after.stdout_bytes),
            without_render_file_names(before.stdout_bytes));
  // The run writes the render file beside the output, which the dry run names but never makes.
  EXPECT_NE(before.stdout_bytes.find(",\"" + (temp_ / ".out.mp4.part-").string()),
            std::string::npos)
      << before.stdout_bytes;
  for (const std::string& name : names_in(temp_.path())) {
    EXPECT_TRUE(name == "manifest.json" || name == data().filename()) << name;
  }
  EXPECT_EQ(names_in(data() / "tmp"), std::set<std::string>{});
}

// Every verb the help lists has help of its own.
TEST_F(QvCommandLine, EveryVerbInTheHelpHasItsOwnHelp) {
  const std::string help = qv({"--help"}).stdout_bytes;
  const auto verbs_at = help.find("\nVerbs:\n");
  ASSERT_NE(verbs_at, std::string::npos) << help;
  std::set<std::string> verbs;
  for (std::size_t at = verbs_at + 8; help.compare(at, 2, "  ") == 0;) {
    const auto end = help.find('\n', at);
    if (help[at + 2] != ' ') verbs.insert(help.substr(at + 2, help.find(' ', at + 2) - at - 2));
    at = end + 1;
  }
  EXPECT_EQ(verbs, (std::set<std::string>{"call", "commands", "export", "help", "probe", "proxy",
                                          "split"}));
  for (const auto& verb : verbs) {
    auto out = qv({verb, "--help"});
    EXPECT_EQ(out.exit_code, 0) << verb;
    EXPECT_TRUE(out.stdout_bytes.starts_with("Usage: qv " + verb)) << out.stdout_bytes;
  }
}

// Relative paths in a manifest file are taken from the file's folder, wherever qv runs;
// those of a manifest on standard input ("-") from the working directory. The paths shown
// are resolved: no "..".
TEST_F(QvCommandLine, ExportTakesRelativePathsFromTheManifestsFolder) {
  const auto edit = temp_ / "edit";
  const auto elsewhere = temp_ / "elsewhere";
  for (const auto& dir : {edit / "media", edit / "renders", elsewhere}) {
    std::filesystem::create_directories(dir);
  }
  std::filesystem::copy_file(testing::media().clip, edit / "media" / "clip.mp4");
  std::filesystem::copy_file(testing::media().mute, edit / "media" / "layer.mp4");
  std::filesystem::copy_file(testing::media().tone, temp_ / "tone.wav");
  testing::write_file(
      edit / "edit.json",
      manifest_json("media/../renders/cut.mp4", 1, second_of("media/clip.mp4"),
                    R"(,"videoLayers":[)" + second_of("media/layer.mp4") + "]" + R"(,"audio":[)" +
                        second_of("../tone.wav", 0, R"(,"gain":1)") + "]"));
  const auto folder = std::filesystem::canonical(edit);
  const auto output = folder / "renders" / "cut.mp4";

  struct Case {
    std::vector<std::string> args;
    testing::Launch how;
    std::string printed;
  };
  const Case cases[] = {
      {{"export", "../edit/edit.json"}, {.working_dir = elsewhere}, output.string() + "\n"},
      {{"export", "-"}, {.working_dir = edit, .input = edit / "edit.json"}, output.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto out = qv(c.args, c.how);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_EQ(out.stdout_bytes, c.printed);
    EXPECT_EQ(testing::count_frames(output), 30);
    std::filesystem::remove(output);
  }
  EXPECT_EQ(names_in(elsewhere), std::set<std::string>{});

  // The dry run shows each file where the export takes it from.
  auto dry = qv({"export", "--dry-run", "../edit/edit.json"}, {.working_dir = elsewhere});
  EXPECT_EQ(dry.exit_code, 0) << dry.stderr_bytes;
  std::vector<std::string> shown;
  for (const auto& path : {folder / "media" / "clip.mp4", folder / "media" / "layer.mp4",
                           folder.parent_path() / "tone.wav"}) {
    shown.push_back(to_json(path.string()));
  }
  // The output as the render file beside it, which the last run writes.
  shown.push_back("\"" + (output.parent_path() / ("." + output.filename().string())).string() +
                  ".part-");
  for (const std::string& path : shown) {
    EXPECT_NE(dry.stdout_bytes.find(path), std::string::npos) << path << " in " << dry.stdout_bytes;
  }
}

// Paths are bytes: a manifest in a folder whose name is Latin-1, not UTF-8, exports from
// its relative sources, and qv prints the output's path as it is.
TEST_F(QvCommandLine, AManifestInAFolderWhoseNameIsNotUtf8Exports) {
  const auto edit = temp_ / "Vid\xe9os";
  std::filesystem::create_directories(edit / "media");
  std::filesystem::copy_file(testing::media().clip, edit / "media" / "clip.mp4");
  std::filesystem::copy_file(testing::media().tone, edit / "media" / "tone.wav");
  testing::write_file(
      edit / "edit.json",
      manifest_json("out.mp4", 1, second_of("media/clip.mp4"),
                    R"(,"audio":[)" + second_of("media/tone.wav", 0, R"(,"gain":1)") + "]"));
  const auto output = std::filesystem::canonical(edit) / "out.mp4";
  auto out = qv({"export", (edit / "edit.json").string()});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes, output.string() + "\n");
  EXPECT_EQ(testing::count_frames(output), 30);

  // A source that is not there is named by its bytes, escaped, on a pipe as on a terminal.
  testing::write_file(edit / "edit.json", manifest_json("out.mp4", 1, second_of("media/gone.mp4")));
  const std::string gone = printable_text((std::filesystem::canonical(edit) / "media").string());
  EXPECT_NE(gone.find("Vid\\xe9os"), std::string::npos) << gone;
  for (const auto where : {StandardError::pipe, StandardError::terminal}) {
    auto missing = qv({"export", (edit / "edit.json").string()}, {.standard_error = where});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.stderr_bytes, error_line("video[0].sourcePath: \"" + gone +
                                                   "/gone.mp4\": No such file or directory",
                                               where));
  }
}

// A process limit (a container's pids limit, `ulimit -u`) that leaves no thread or process
// to spare ends qv with a clear error, one JSON line on a pipe, never an abort. Run as
// nobody, whose processes the limit counts, at each limit from none to spare up.
TEST_F(QvCommandLine, AProcessLimitEndsInAClearErrorNeverAnAbort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run qv as another user under a limit";
  // nobody must reach the data directory, the manifest and the media.
  std::filesystem::permissions(temp_.path(), std::filesystem::perms::all);
  const auto edit = temp_ / "edit";
  std::filesystem::create_directories(edit);
  std::filesystem::permissions(edit, std::filesystem::perms::all);
  std::string audio;
  for (int i = 0; i < 3; ++i) {
    const auto tone = edit / ("tone" + std::to_string(i) + ".wav");
    std::filesystem::copy_file(testing::media().tone, tone);
    audio += (i ? "," : "") + second_of(tone.string(), 0, R"(,"gain":1)");
  }
  std::filesystem::copy_file(testing::media().clip, edit / "clip.mp4");
  testing::write_file(edit / "edit.json", manifest_json((edit / "out.mp4").string(), 1,
                                                        second_of((edit / "clip.mp4").string()),
                                                        R"(,"audio":[)" + audio + "]"));
  for (int limit : {1, 2, 3, 4, 6, 10}) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " processes and threads");
    for (const char* run : {"--dry-run", "--quiet"}) {
      auto out = runner_.run(
          "/usr/bin/setpriv",
          // The leak check of a sanitizer build needs a thread of its own at exit.
          {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env",
           "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/prlimit", "--nproc=" + std::to_string(limit),
           (testing::bin_dir() / "qv").string(), "export", run, (edit / "edit.json").string()});
      ASSERT_TRUE(out) << out.error();
      // 0 when it got all it needed, else 1 with the reason; never a crash.
      EXPECT_TRUE(out->exit_code == 0 || out->exit_code == 1)
          << run << " ended with "
          << (out->exit_code ? std::to_string(*out->exit_code) : "a signal") << ": "
          << out->stderr_bytes;
      EXPECT_EQ(non_json_lines(out->stderr_bytes), std::vector<std::string>{}) << run;
      if (out->exit_code == 1) {
        // qv's own reason, or ffmpeg's when ffmpeg is the one that could not go on.
        EXPECT_NE(ParsedJson(out->stderr_bytes).field<std::string>("error").value_or(""), "")
            << run << ": " << out->stderr_bytes;
      }
      if (limit == 1) {
        EXPECT_EQ(out->stderr_bytes,
                  error_line("error while running QV Studio desktop: Resource temporarily "
                             "unavailable",
                             StandardError::pipe));
      }
    }
  }
}

// A file the export cannot use is named by the manifest's field that holds it, before
// anything runs and whether or not it is a dry run; on a terminal as a plain line. Nothing
// is written.
TEST_F(QvCommandLine, ExportNamesTheFieldOfAFileItCannotUse) {
  const auto edit = temp_ / "edit";
  std::filesystem::create_directories(edit / "media");
  std::filesystem::copy_file(testing::media().clip, edit / "media" / "clip.mp4");
  const std::string clip = second_of("media/clip.mp4");
  const std::string folder = std::filesystem::canonical(edit).string();
  struct Case {
    std::string manifest;
    std::string error;
  };
  const Case cases[] = {
      {manifest_json("nowhere/out.mp4", 1, clip),
       "output.path: the output folder \"" + folder + "/nowhere\" does not exist"},
      {manifest_json("out.mp4", 2, clip + "," + second_of("media/gone.mp4", 1)),
       "video[1].sourcePath: \"" + folder + "/media/gone.mp4\": No such file or directory"},
      {manifest_json("out.mp4", 1, clip,
                     R"(,"audio":[)" + second_of("media", 0, R"(,"gain":1)") + "]"),
       "audio[0].sourcePath: \"" + folder + "/media\": Is a directory"},
      {manifest_json("out.mp4", 1, clip, R"(,"videoLayers":[)" + second_of("/gone.mp4") + "]"),
       "videoLayers[0].sourcePath: \"/gone.mp4\": No such file or directory"},
  };
  for (const auto& c : cases) {
    testing::write_file(edit / "edit.json", c.manifest);
    for (const auto& verb : {std::vector<std::string>{"export"}, {"export", "--dry-run"}}) {
      for (const auto where : {StandardError::pipe, StandardError::terminal}) {
        SCOPED_TRACE(c.error + (verb.size() > 1 ? " (dry run)" : "") +
                     (where == StandardError::terminal ? " on a terminal" : ""));
        auto args = verb;
        args.push_back((edit / "edit.json").string());
        auto out = qv(args, {.standard_error = where});
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.stdout_bytes, "");
        EXPECT_EQ(out.stderr_bytes, error_line(c.error, where));
      }
    }
  }
  EXPECT_EQ(names_in(edit), (std::set<std::string>{"edit.json", "media"}));

  // A silent source is not read, so it need not be there.
  testing::write_file(
      edit / "edit.json",
      manifest_json("out.mp4", 1, clip,
                    R"(,"audio":[)" + second_of("gone.wav", 0, R"(,"gain":0)") + "]"));
  auto out = qv({"export", "--dry-run", (edit / "edit.json").string()});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
}

// A job's progress is a bar on a terminal and JSON lines on a pipe, with nothing else among
// them; --quiet shows none.
TEST_F(QvCommandLine, ProgressIsABarOnATerminalJsonLinesOnAPipeAndNoneWhenQuiet) {
  const auto manifest = temp_ / "edit.json";
  const auto output = temp_ / "out.mp4";
  testing::write_file(manifest,
                      manifest_json(output.string(), 1, second_of(testing::media().clip)));
  enum class Shown { json_lines, bar, nothing };
  struct Case {
    std::vector<std::string> args;
    StandardError where;
    Shown shown;
  };
  const Case cases[] = {
      {{"export", manifest.string()}, StandardError::pipe, Shown::json_lines},
      {{"export", manifest.string()}, StandardError::terminal, Shown::bar},
      {{"export", "-q", manifest.string()}, StandardError::pipe, Shown::nothing},
      {{"export", manifest.string(), "--quiet"}, StandardError::terminal, Shown::nothing},
      {{"proxy", "a.mp4"}, StandardError::pipe, Shown::json_lines},
      {{"proxy", "b.mp4"}, StandardError::terminal, Shown::bar},
      {{"proxy", "-q", "c.mp4"}, StandardError::pipe, Shown::nothing},
      {{"proxy", "--quiet", "d.mp4"}, StandardError::terminal, Shown::nothing},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += " " + arg;
    SCOPED_TRACE("qv" + shown + (c.where == StandardError::terminal ? " on a terminal" : ""));
    auto args = c.args;
    if (args[0] == "proxy") {
      // A file of its own each time, or the proxy built before would be found.
      args.back() = (temp_ / args.back()).string();
      std::filesystem::copy_file(testing::media().clip, args.back());
    }
    auto out = qv(args, {.standard_error = c.where});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_TRUE(out.stdout_bytes.ends_with(".mp4\n")) << out.stdout_bytes;
    switch (c.shown) {
      case Shown::json_lines:
        EXPECT_EQ(non_json_lines(out.stderr_bytes), std::vector<std::string>{});
        EXPECT_NE(out.stderr_bytes.find("://progress\""), std::string::npos) << out.stderr_bytes;
        break;
      case Shown::bar:
        EXPECT_NE(out.stderr_bytes.find("\r["), std::string::npos) << out.stderr_bytes;
        EXPECT_TRUE(out.stderr_bytes.ends_with("\n")) << out.stderr_bytes;
        break;
      case Shown::nothing:
        EXPECT_EQ(out.stderr_bytes, "");
        break;
    }
    std::filesystem::remove(output);
  }
}

// The manifest's warnings come before anything else, and the export still runs.
TEST_F(QvCommandLine, ExportWarnsAboutTheManifestAndStillExports) {
  const auto manifest = temp_ / "edit.json";
  const auto output = temp_ / "out.mp4";
  const std::string& clip = testing::media().clip;
  testing::write_file(
      manifest,
      manifest_json(output.string(), 2,
                    second_of(clip, 0, R"(,"xfadeToNext":{"type":"wipe-left","durationSec":0.5})") +
                        "," + second_of(clip, 1)));
  const std::string path = "video[0].xfadeToNext.type";
  struct Case {
    std::vector<std::string> args;
    StandardError where;
  };
  const Case cases[] = {
      {{"export", manifest.string()}, StandardError::pipe},
      {{"export", "--dry-run", manifest.string()}, StandardError::pipe},
      {{"export", manifest.string()}, StandardError::terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.where == StandardError::terminal ? " on a terminal" : ""));
    auto out = qv(c.args, {.standard_error = c.where});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    const std::string first = out.stderr_bytes.substr(0, out.stderr_bytes.find('\n'));
    if (c.where == StandardError::terminal) {
      EXPECT_TRUE(first.starts_with("warning: " + path + ": ")) << out.stderr_bytes;
    } else {
      EXPECT_EQ(non_json_lines(out.stderr_bytes), std::vector<std::string>{});
      simdjson::dom::parser parser;
      std::string_view warned;
      if (parser.parse(first)["warning"]["path"].get(warned) != simdjson::SUCCESS) {
        warned = "(no warning)";
      }
      EXPECT_EQ(warned, path) << out.stderr_bytes;
    }
  }
  EXPECT_EQ(testing::count_frames(output), 60);
}

// A manifest refused for its size is refused first: no warning about any of its items, of
// which there would be one per overlay here.
TEST_F(QvCommandLine, TooManyOverlaysAreRefusedBeforeAnyWarning) {
  ManifestBuilder m;
  m.output((temp_ / "out.mp4").string()).size(320, 180, 30).clip(testing::media().clip, 0, 1, 0);
  for (int i = 0; i < 5000; ++i) m.text("a", 0, 1, R"(,"yFrac":0.5,"color":"#fff","sizePct":5)");
  testing::write_file(temp_ / "edit.json", m.json());
  auto out = qv({"export", "--dry-run", (temp_ / "edit.json").string()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_bytes,
            error_line("timeline has too many text overlays for one export (5000 > 1023)",
                       StandardError::pipe));
}

// The help says where the manifest's format is described, as installed.
TEST_F(QvCommandLine, TheHelpSaysWhereTheManifestIsDescribed) {
  for (const auto& args : {std::vector<std::string>{"--help"}, {"export", "--help"}}) {
    const std::string help = qv(args).stdout_bytes;
    for (const char* file : {"/usr/share/qv-studio/api/render-manifest.schema.json",
                             "/usr/share/qv-studio/api/qv.d.ts"}) {
      EXPECT_NE(help.find(file), std::string::npos) << args[0] << ": " << help;
    }
  }
}

}  // namespace
}  // namespace qv
