// Whole exports and their pre-flight, side by side with what they are measured against.
//
//   build/default/bin/export_run_bench [MANIFEST]   (default: showcase/showcase.json)
//
// 1. Export wall time: export_render (plan, ffmpeg, progress, result) against running the
//    same ffmpeg argument list directly. Best of three each.
// 2. Pre-flight with 200 audio sources over 200 distinct files: the concurrent probe with an
//    empty cache (cold) and again (warm), against probing one file after another.
// 3. This process's peak memory around the export (ffmpeg is a separate process).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/application.h"
#include "bridge/manifest_json.h"
#include "export/media_checks.h"
#include "export/prepare.h"
#include "os/fs.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmHWM is the kernel's high-water mark for this process's resident memory. substr(6) drops the
// label, and stol skips the blanks and stops before the "kB" unit. Returns -1 when the line isn't
// found.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Probes one file after another, remembering nothing.
class SequentialChecks : public qv::MediaChecks {
 public:
  // Keeps a reference to the runner, which must therefore outlive this object.
  SequentialChecks(qv::ProcessRunner& runner, std::filesystem::path ffmpeg)
      : runner_(runner), ffmpeg_(std::move(ffmpeg)) {}
  // The result has one entry per path, in the same order, and an empty one where the run itself
  // failed. The control argument is ignored, so a probe can't be stopped through it.
  std::vector<std::optional<qv::MediaProbe>> probe(const std::vector<std::string>& paths,
                                                   qv::RunControl*) override {
    std::vector<std::optional<qv::MediaProbe>> found;
    for (const auto& path : paths) {
      // With an input and no output file, ffmpeg describes the input and then exits with an error.
      // The exit code is therefore not checked, and the details are parsed from the trace log on
      // stderr.
      auto run = runner_.run(ffmpeg_, {"-hide_banner", "-loglevel", "trace", "-i", path});
      if (run) {
        found.push_back(qv::parse_probe(run->stderr_bytes));
      } else {
        found.emplace_back();
      }
    }
    return found;
  }
  bool can_burn_subtitles() override {
    auto run = runner_.run(ffmpeg_, {"-hide_banner", "-filters"});
    return run && qv::filter_list_has_subtitles(run->stdout_bytes);
  }

 private:
  qv::ProcessRunner& runner_;
  std::filesystem::path ffmpeg_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string manifest_path = argc > 1 ? argv[1] : "showcase/showcase.json";
  auto text = qv::read_text_file(manifest_path);
  // There are two layers to check: the read can fail, or succeed without a value. Every later
  // **text relies on both.
  if (!text || !text->has_value()) {
    std::fprintf(stderr, "cannot read %s (run scripts/setup.sh first)\n", manifest_path.c_str());
    return 1;
  }
  // Decoding happens outside the timed rounds. The text is kept too, because export_render takes
  // JSON while plan_export takes the decoded records.
  auto manifest = qv::decode_manifest(**text);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  // The manifest's relative paths are taken from its own folder, as `qv export` does.
  if (auto folder = std::filesystem::path(manifest_path).parent_path(); !folder.empty()) {
    // This must follow the read above, since a relative manifest_path would no longer resolve from
    // the new folder. It must also precede the creation of the output folder, whose path may be
    // relative. A bare file name has no parent, and the folder then stays as it is.
    std::filesystem::current_path(folder);
  }
  std::filesystem::create_directories(std::filesystem::path(manifest->output.path).parent_path());
  qv::Application app(qv::AppConfig{});
  auto ffmpeg = app.runner().sidecar("ffmpeg");

  // 1. Export wall time.
  const long rss_before = peak_rss_kb();
  // Starting far above any real time lets the first round replace both values.
  double shell = 1e9, direct = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    std::promise<qv::Reply> done;
    app.invoke("export_render", "{\"manifest\":" + **text + "}",
               [&](qv::Reply reply) { done.set_value(std::move(reply)); });
    auto reply = done.get_future().get();
    if (!reply) {
      std::fprintf(stderr, "export failed: %s\n", reply.error().c_str());
      return 1;
    }
    // This time runs from the call to the reply, so it includes planning.
    shell = std::min(shell, seconds_since(start));

    // Planning is done before the clock restarts, so the direct figure covers the ffmpeg run
    // alone.
    auto plan = qv::plan_export(*manifest, app.media_checks(), app.font_dirs());
    start = Clock::now();
    auto run = app.runner().run(*ffmpeg, plan->plan.args);
    direct = std::min(direct, seconds_since(start));
    if (!run || run->exit_code != 0) return 1;
  }
  const long rss_after = peak_rss_kb();

  // 2. Pre-flight over 200 distinct audio files.
  auto dir = std::filesystem::temp_directory_path() / "qv-preflight-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // ffmpeg makes only 0.wav; the loop copies it 199 times, which gives 200 separate paths with
  // equal content.
  auto made = app.runner().run(*ffmpeg, {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "sine=duration=0.2", (dir / "0.wav").string()});
  if (!made || made->exit_code != 0) return 1;
  // The leading comma lets this text follow the manifest's last member.
  std::string audio = ",\"audio\":[";
  for (int i = 0; i < 200; ++i) {
    auto path = dir / (std::to_string(i) + ".wav");
    if (i > 0) std::filesystem::copy_file(dir / "0.wav", path);
    audio += (i ? "," : "") + std::string(R"({"sourcePath":")") + path.string() +
             R"(","srcInSec":0,"durSec":0.2,"atSec":0,"gain":1})";
  }
  audio += "]";
  std::string preflight_json = **text;
  // The last closing brace ends the root object, so the new array becomes its final member.
  preflight_json.insert(preflight_json.rfind('}'), audio);
  // find returns the first match, so the manifest must have its own "audio" key ahead of the added
  // one; 7 is the key's length with its quotes. For example, {"video":[],"audio":[x]} ends as
  // {"video":[],"unusedAudio":[x],"audio":[...]}, which leaves a single "audio" key.
  preflight_json.replace(preflight_json.find("\"audio\""), 7, "\"unusedAudio\"");
  auto preflight_manifest = qv::decode_manifest(preflight_json);
  if (!preflight_manifest) {
    std::fprintf(stderr, "%s\n", preflight_manifest.error().c_str());
    return 1;
  }
  // Times the whole plan and not just the probing, so the planning work common to all three runs
  // is in each figure. A failed plan is reported on stderr and its time is still returned.
  auto time_plan = [&](qv::MediaChecks& checks) {
    auto start = Clock::now();
    auto plan = qv::plan_export(*preflight_manifest, checks, app.font_dirs());
    double t = seconds_since(start);
    if (!plan) std::fprintf(stderr, "plan failed: %s\n", plan.error().c_str());
    return t;
  };
  SequentialChecks sequential(app.runner(), *ffmpeg);
  qv::FfmpegMediaChecks fresh(app.runner(), *ffmpeg);
  const double one_by_one = time_plan(sequential);
  // Cold and warm must use the same object, in this order: the first plan fills its cache and the
  // second draws on it.
  const double cold = time_plan(fresh);
  const double warm = time_plan(fresh);
  // The files have to stay until the last plan has been made.
  std::filesystem::remove_all(dir);

  std::printf("%-44s %10s %10s %8s\n", "measure", "qv", "reference", "ratio");
  // This ratio is qv over reference, so 1.050 means 5% slower than ffmpeg alone. The pre-flight
  // ratios below are the other way round, and a larger number there means a faster probe.
  std::printf("%-44s %9.3fs %9.3fs %8.3f\n", "export wall time (vs ffmpeg, same args)", shell,
              direct, shell / direct);
  std::printf("%-44s %9.3fs %9.3fs %8.2fx\n", "pre-flight, 200 files, cold (vs one by one)", cold,
              one_by_one, one_by_one / cold);
  std::printf("%-44s %9.1fms %9.3fs %8.0fx\n", "pre-flight, 200 files, warm (vs one by one)",
              warm * 1000, one_by_one, one_by_one / warm);
  std::printf("%-44s %8.1fMB %10s\n", "shell peak memory during exports", rss_after / 1024.0, "");
  std::printf("%-44s %8.1fMB %10s\n", "  (peak before the first export)", rss_before / 1024.0, "");
  return 0;
}
