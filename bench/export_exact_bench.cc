// What long edits come out as, against what their manifests ask for.
//
//   build/default/bin/export_exact_bench
//
// Each edit is exported through export_render on tiny generated media (160x90) and read back
// with ffprobe: the video's frames against round(durationSec x fps), where the picture ends
// against where the sound ends, and the wall time of the export. Sources at 25 and 29.97
// fps and fractional in-points put source frames between output frames, as phone footage
// does.
#include <simdjson.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "app/application.h"
#include "export/graph_text.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Both strings hold array elements without the surrounding brackets; main adds those when it
// builds the manifest. `duration` is in seconds and serves twice: as the manifest's durationSec
// and as the basis of the frame count asked for.
struct Edit {
  std::string name;
  std::string video;  // the "video" array's elements
  std::string audio;  // the "audio" array's elements
  double duration = 0;
};

// `extra` is pasted just before the closing brace, so when it isn't empty it must begin with a
// comma. The path goes in without JSON escaping and must hold no quotes or backslashes.
std::string clip(const fs::path& source, double in, double dur, double at,
                 const std::string& extra = "") {
  return R"({"sourcePath":")" + source.string() + R"(","srcInSec":)" + qv::shortest(in) +
         ",\"durSec\":" + qv::shortest(dur) + ",\"atSec\":" + qv::shortest(at) + extra + "}";
}

// The bed plays from its start, so `dur` must stay within the 200 s generated in main.
std::string music(const fs::path& source, double dur) {
  return R"({"sourcePath":")" + source.string() + R"(","srcInSec":0,"durSec":)" +
         qv::shortest(dur) + R"(,"atSec":0,"gain":0.8})";
}

// Rounds to whole milliseconds, which drops binary noise from computed times: 0.2 * 3 gives
// 0.6000000000000001 and comes back as 0.6.
double rounded(double value) { return std::round(value * 1000) / 1000; }

// The defaults are what the table shows when ffprobe fails or its output doesn't parse: -1 frames
// and a difference of 0 ms.
struct Written {
  long frames = -1;
  double video_end = 0, audio_end = 0;
};

Written probe(qv::ProcessRunner& runner, const fs::path& file) {
  Written written;
  // -count_frames makes ffprobe go through the whole stream, so nb_read_frames is what can be read
  // back and not a number taken from the container's header.
  auto run = runner.run("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                             "stream=codec_type,nb_read_frames,duration", "-of",
                                             "json", file.string()});
  if (!run || run->exit_code != 0) return written;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(run->stdout_bytes).get(doc) != simdjson::SUCCESS) return written;
  for (simdjson::dom::element stream : doc["streams"].get_array()) {
    std::string_view type, frames, duration;
    if (stream["codec_type"].get_string().get(type) != simdjson::SUCCESS) continue;
    // ffprobe writes durations and counted frames as JSON strings, hence get_string followed by
    // stod or stol. The duration serves as the end time, which holds for streams that start at
    // zero.
    if (stream["duration"].get_string().get(duration) != simdjson::SUCCESS) continue;
    const double end = std::stod(std::string(duration));
    if (type == "video") {
      written.video_end = end;
      if (stream["nb_read_frames"].get_string().get(frames) == simdjson::SUCCESS) {
        written.frames = std::stol(std::string(frames));
      }
    } else if (type == "audio") {
      written.audio_end = end;
    }
  }
  return written;
}

}  // namespace

int main() {
  qv::Application app(qv::AppConfig{});
  auto ffmpeg = app.runner().sidecar("ffmpeg");
  const fs::path dir = fs::temp_directory_path() / "qv-exact-bench";
  // The folder's name is fixed, so anything an interrupted run left behind is cleared first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Takes the arguments by value because it prepends its own. It returns true only when ffmpeg ran
  // and exited with 0.
  auto make = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-y", "-loglevel", "error"});
    auto run = app.runner().run(*ffmpeg, args);
    return run && run->exit_code == 0;
  };
  const fs::path src30 = dir / "src30.mp4", src25 = dir / "src25.mp4",
                 src2997 = dir / "src2997.mp4", bed = dir / "music.wav";
  // 30000/1001 is the exact rate behind 29.97 fps. Each source lasts 60 s, which leaves room for
  // the largest in-points below plus a clip's length.
  for (const auto& [path, rate] :
       {std::pair{src30, "30"}, std::pair{src25, "25"}, std::pair{src2997, "30000/1001"}}) {
    if (!make({"-f", "lavfi", "-i", std::string("testsrc2=size=160x90:duration=60:rate=") + rate,
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()})) {
      std::fprintf(stderr, "cannot make the test media with %s\n", ffmpeg->c_str());
      return 1;
    }
  }
  // 200 s covers the longest edit, 100 clips of 1.5 s, or 150 s.
  if (!make({"-f", "lavfi", "-i", "sine=frequency=220:duration=200", bed.string()})) return 1;

  std::vector<Edit> edits;
  {
    // 60 clips of 0.37 to 1.13 s with fractional in-points and one gap, and a music bed.
    std::mt19937 random(7);
    // The generator's seed is constant, so repeated runs with one standard library draw the same
    // lengths and in-points and their results can be compared.
    std::uniform_real_distribution<double> length(0.37, 1.13), in_point(0, 40);
    Edit edit;
    edit.name = "60 uneven clips, a gap, music (30 fps)";
    double at = 0;
    for (int i = 0; i < 60; ++i) {
      // Moving `at` without adding a clip leaves half a second with no picture, which still counts
      // in the edit's duration.
      if (i == 30) at += 0.5;
      const double dur = rounded(length(random));
      edit.video += (i ? "," : "") + clip(src30, rounded(in_point(random)), dur, rounded(at));
      // Rounding at every step keeps errors from building up, so each clip's start matches the
      // previous one's end to the millisecond, apart from the gap.
      at = rounded(at + dur);
    }
    edit.duration = at;
    edit.audio = music(bed, at);
    edits.push_back(edit);
  }
  // `count` clips of `length` one after another, each cut `step` further into the source,
  // and a music bed; `extra` keys on every clip, `overlap` seconds shared by neighbours.
  auto cuts = [&](std::string name, const fs::path& source, int count, double length, double step,
                  const std::string& extra = "", double overlap = 0) {
    Edit edit;
    edit.name = std::move(name);
    for (int i = 0; i < count; ++i) {
      // fmod wraps the in-point below 55 s, inside the 60 s source: with a step of 0.37, clip 149
      // would start at 55.13 and starts at 0.13 instead.
      edit.video += (i ? "," : "") + clip(source, rounded(std::fmod(step * i, 55)), length,
                                          rounded((length - overlap) * i), extra);
    }
    // Each clip but the last adds its length less the overlap. For 40 clips of 0.6 s sharing 0.2 s
    // this is 0.4 * 39 + 0.6 = 16.2 s, or 486 frames at 30 fps.
    edit.duration = rounded((length - overlap) * (count - 1) + length);
    edit.audio = music(bed, edit.duration);
    edits.push_back(edit);
  };
  cuts("100 clips of 1.5 s, music (29.97 fps source)", src2997, 100, 1.5, 1.5);
  cuts("200 clips of 0.2 s, music (25 fps source)", src25, 200, 0.2, 0.37);
  // The overlap passed last must equal the transition's durationSec, since it alone decides how
  // far neighbouring clips are moved together.
  cuts("40 clips cross-faded by 0.2 s (30 fps)", src30, 40, 0.6, 0.1,
       R"(,"xfadeToNext":{"type":"fade","durationSec":0.2})", 0.2);

  std::printf("%-46s %8s %8s %14s %9s\n", "edit", "frames", "asked", "video - audio", "wall");
  for (const Edit& edit : edits) {
    const fs::path out = dir / "out.mp4";
    const std::string manifest = R"({"version":1,"output":{"path":")" + out.string() +
                                 R"(","width":160,"height":90,"fps":30},"durationSec":)" +
                                 qv::shortest(edit.duration) + ",\"video\":[" + edit.video +
                                 "],\"audio\":[" + edit.audio + "]}";
    const auto start = Clock::now();
    // Waiting on the promise turns the callback into a blocking call, whether the reply comes
    // before or after invoke returns.
    std::promise<qv::Reply> done;
    app.invoke("export_render", "{\"manifest\":" + manifest + "}",
               [&](qv::Reply reply) { done.set_value(std::move(reply)); });
    auto reply = done.get_future().get();
    // Taken before probing, so the time ffprobe spends counting frames stays out of it.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!reply) {
      std::printf("%-46s export failed: %s\n", edit.name.c_str(), reply.error().c_str());
      continue;
    }
    // Every edit writes to the same out.mp4, so it has to be read before the next export. A failed
    // export has already moved on, which keeps an earlier edit's file from being measured in its
    // place.
    const Written written = probe(app.runner(), out);
    // The 30 here must match the fps written into the manifest above. A positive difference means
    // that the picture outlasts the sound.
    std::printf("%-46s %8ld %8ld %12.1fms %8.2fs\n", edit.name.c_str(), written.frames,
                std::lround(edit.duration * 30), (written.video_end - written.audio_end) * 1000,
                wall);
  }
  fs::remove_all(dir);
  return 0;
}
