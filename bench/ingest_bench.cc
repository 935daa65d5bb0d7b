// Media ingest beside what it is measured against.
//
//   build/default/bin/ingest_bench [MEDIA]   (default: showcase/media/intro.mp4)
//
// 1. make_proxy (720 lines) wall time against running the same ffmpeg arguments directly.
// 2. probe_media latency against `ffprobe -show_streams` on the same file (informational).
// The proxy: medians of seven alternating runs each; the probe: best of three.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/application.h"
#include "media/probe.h"
#include "media/proxy_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_of(int runs, F&& body) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!body()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string media = argc > 1 ? argv[1] : "showcase/media/intro.mp4";
  if (!std::filesystem::is_regular_file(media)) {
    std::fprintf(stderr, "no %s (run scripts/setup.sh first)\n", media.c_str());
    return 1;
  }
  auto scratch = std::filesystem::temp_directory_path() / "qv-ingest-bench";
  std::filesystem::remove_all(scratch);
  qv::Application app(qv::AppConfig{qv::DataDir(scratch / "data"), std::nullopt});
  auto ffmpeg = app.runner().sidecar("ffmpeg");

  qv::ProxyServices services{app.data_dir(), app.runner(), ffmpeg, app.jobs(), nullptr};
  const std::string direct_out = (scratch / "direct.mp4").string();
  // Rounds alternate between the two, so that a slower stretch of the machine hits both;
  // the medians are compared (encoding times here vary by a few percent run to run).
  std::vector<double> shells, directs;
  for (int round = 0; round < 7; ++round) {
    shells.push_back(best_of(1, [&] {
      auto made = qv::make_proxy(services, "bench", media, 7, 720);
      if (!made) std::fprintf(stderr, "%s\n", made.error().c_str());
      return made.ok();
    }));
    directs.push_back(best_of(1, [&] {
      auto run = app.runner().run(*ffmpeg, qv::proxy_ffmpeg_args(media, 720, direct_out));
      return run && run->exit_code == 0;
    }));
  }
  std::sort(shells.begin(), shells.end());
  std::sort(directs.begin(), directs.end());
  const double shell = shells[shells.size() / 2], direct = directs[directs.size() / 2];

  const double probe =
      best_of(3, [&] { return qv::probe_media(app.runner(), ffmpeg, media).ok(); });
  const double ffprobe = best_of(3, [&] {
    auto run = app.runner().run("/usr/bin/ffprobe", {"-v", "error", "-show_streams", media});
    return run && run->exit_code == 0;
  });
  std::filesystem::remove_all(scratch);

  std::printf("%-40s %10s %10s %8s\n", "measure", "qv", "reference", "ratio");
  std::printf("%-40s %9.3fs %9.3fs %8.3f\n", "make_proxy 720 (vs ffmpeg, same args)", shell, direct,
              shell / direct);
  std::printf("%-40s %8.1fms %8.1fms %8.3f\n", "probe_media (vs ffprobe -show_streams)",
              probe * 1000, ffprobe * 1000, probe / ffprobe);
  return 0;
}
