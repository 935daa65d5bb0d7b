// What the command table adds to a call, and what a durable document save costs.
//
//   build/default/bin/bridge_bench
//
// PathsExist/table/N runs paths_exist through the table (parse and decode the arguments,
// run the body, encode the reply) and PathsExist/direct/N calls the body on a ready vector;
// the difference is the table's overhead. LibraryWrite runs the store's save (write, flush,
// rename, flush the folder) beside a bare write+rename of the same 1 MB, with and without
// the flushes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/application.h"
#include "base/json_writer.h"
#include "project/recordings.h"
#include "project/store.h"

namespace {

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

std::vector<std::string> sample_paths(std::size_t n) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) {
    paths.push_back(i % 2 == 0 ? "/etc/hostname"
                               : "/nonexistent/clip-" + std::to_string(i) + ".mp4");
  }
  return paths;
}

void PathsExistTable(benchmark::State& state) {
  qv::Application app(qv::AppConfig{qv::DataDir(bench_dir() / "data"), std::nullopt});
  auto paths = sample_paths(static_cast<std::size_t>(state.range(0)));
  qv::JsonWriter w;
  w.begin_object();
  w.key("paths");
  qv::write_json(w, paths);
  w.end_object();
  const std::string args = w.take();
  for (auto _ : state) {
    app.invoke("paths_exist", args, [](qv::Reply reply) { benchmark::DoNotOptimize(reply); });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void PathsExistDirect(benchmark::State& state) {
  auto paths = sample_paths(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::paths_exist(paths));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

const std::string& document() {
  static const std::string doc = [] {
    std::string text;
    while (text.size() < (1u << 20)) text += R"({"clip":"interview.mp4","atSec":12.5},)";
    return text;
  }();
  return doc;
}

void LibraryWrite(benchmark::State& state) {
  qv::DataDir data_dir(bench_dir() / "data");
  for (auto _ : state) {
    if (!qv::library_write(data_dir, "bench", document())) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document().size()));
}

void BareWriteRename(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const auto dir = bench_dir() / "bare";
  std::filesystem::create_directories(dir);
  const auto path = dir / "bench.json", temp = dir / "bench.json.tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (::write(fd, document().data(), document().size()) != ssize_t(document().size())) {
      state.SkipWithError("write failed");
    }
    if (flush) ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
    if (flush) {
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document().size()));
}

BENCHMARK(PathsExistTable)->Name("PathsExist/table")->Arg(1)->Arg(10000);
BENCHMARK(PathsExistDirect)->Name("PathsExist/direct")->Arg(1)->Arg(10000);
BENCHMARK(LibraryWrite)->Name("LibraryWrite/1MB/store")->Unit(benchmark::kMicrosecond);
BENCHMARK(BareWriteRename)
    ->Name("LibraryWrite/1MB/bare")
    ->ArgName("fsync")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
