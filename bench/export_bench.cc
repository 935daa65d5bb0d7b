// Manifest decoding and export planning on a large edit.
//
//   build/default/bin/export_bench
//
// Decode/manifest decodes a 10 MB manifest (20 picture elements of 0.5 MB base64, 200
// clips, 200 audio sources) into records; Decode/parse-only is simdjson parsing the same
// bytes, the floor any decoder stands on (with its buffers reused across runs, and with a
// fresh parser whose buffers are new memory). Plan/200clips-200sources plans a 200-clip,
// 200-source export with probing answered from memory.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bridge/manifest_json.h"
#include "export/graph_text.h"
#include "export/prepare.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path d(pattern);
    for (const char* name : {"clip.mp4", "music.mp3"}) {
      std::FILE* f = std::fopen((d / name).c_str(), "w");
      std::fclose(f);
    }
    return d;
  }();
  return dir;
}

std::string make_manifest(int elements, std::size_t element_bytes) {
  const std::string clip_path = (scratch() / "clip.mp4").string();
  const std::string audio_path = (scratch() / "music.mp3").string();
  std::string m = R"({"version":1,"output":{"path":"/tmp/out.mp4","width":1920,"height":1080,)"
                  R"("fps":30},"durationSec":400,"video":[)";
  for (int i = 0; i < 200; ++i) {
    m +=
        (i ? "," : "") + std::string(R"({"sourcePath":")") + clip_path +
        R"(","srcInSec":1.5,"durSec":2,"atSec":)" + std::to_string(i * 2) + R"(,"label":"clip )" +
        std::to_string(i) +
        R"(","transform":{"scale":0.8,"x":0.05,"y":-0.02,"rotation":3,"flipH":true},)"
        R"("colorLook":"warm","effects":{"vignette":0.3},"fadeInSec":0.2,"fadeOutSec":0.2,)"
        R"("censors":[{"kind":"blur","x":0.1,"y":0.1,"w":0.2,"h":0.2,"strength":0.5,"atSec":0,"durSec":1}]})";
  }
  m += R"(],"audio":[)";
  for (int i = 0; i < 200; ++i) {
    m += (i ? "," : "") + std::string(R"({"sourcePath":")") + audio_path +
         R"(","srcInSec":0,"durSec":2,"atSec":)" + std::to_string(i * 2) +
         R"(,"gain":0.9,"fadeInSec":0.1,"fadeOutSec":0.1)" + (i % 2 ? R"(,"duck":0.5)" : "") + "}";
  }
  m += R"(],"overlayElements":[)";
  std::string png(element_bytes, 'A');
  for (int i = 0; i < elements; ++i) {
    m += (i ? "," : "") + std::string(R"({"png":")") + png +
         R"(","transform":{"scale":1,"x":0,"y":0,"rotation":0},"atSec":0,"durSec":2,"z":)" +
         std::to_string(i) + R"(,"baseFrac":0.25})";
  }
  m += "]}";
  return m;
}

const std::string& big_manifest() {
  static const std::string text = make_manifest(20, 500000);
  return text;
}

void DecodeManifest(benchmark::State& state) {
  for (auto _ : state) {
    // Both sides copy the text into a buffer with room for the parser's padding, as the
    // front ends receive it.
    std::string text;
    text.reserve(big_manifest().size() + simdjson::SIMDJSON_PADDING);
    text = big_manifest();
    auto m = qv::decode_manifest(std::move(text));
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(big_manifest().size()));
}

void ParseOnly(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::padded_string padded(big_manifest());
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(big_manifest().size()));
}

// The same parse with a parser made for it, as a one-off decode in a fresh process meets
// it: its buffers are new memory, as the decoded records are.
void ParseFreshParser(benchmark::State& state) {
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(big_manifest());
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(big_manifest().size()));
}

class Answered : public qv::MediaChecks {
 public:
  std::vector<std::optional<qv::MediaProbe>> probe(const std::vector<std::string>& paths,
                                                   qv::RunControl*) override {
    qv::MediaProbe listed{.has_video = true, .audio = {{}}, .opened = true};
    return std::vector<std::optional<qv::MediaProbe>>(paths.size(), listed);
  }
  bool can_burn_subtitles() override { return true; }
};

void PlanExport(benchmark::State& state) {
  auto manifest = qv::decode_manifest(make_manifest(0, 0));
  if (!manifest) {
    state.SkipWithError(manifest.error().c_str());
    return;
  }
  Answered checks;
  qv::FontDirs fonts;
  for (auto _ : state) {
    auto plan = qv::plan_export(*manifest, checks, fonts, scratch());
    if (!plan) state.SkipWithError(plan.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
}

BENCHMARK(DecodeManifest)->Name("Decode/10MB/manifest")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseOnly)->Name("Decode/10MB/parse-only")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseFreshParser)
    ->Name("Decode/10MB/parse-only-fresh-parser")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PlanExport)->Name("Plan/200clips-200sources")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(scratch());
  return 0;
}
