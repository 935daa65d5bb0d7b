/*
 * Makes small test media by running the ffmpeg sidecar on its built-in generators, and reads
 * finished files back with the system's ffprobe. media() and colour_media() keep their sets in
 * folders beside the test executable: a process looks once, through a static, and generates only
 * when the set is not there yet. A set is built in a private folder and renamed into place, so
 * another process does not meet it half written. The remaining functions plan a manifest with the
 * real media checks, run the planned ffmpeg commands in order and make files that are broken or
 * unusual.
 */
#include "support/media_fixture.h"

#include <simdjson.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "base/json_writer.h"
#include "export/graph_text.h"
#include "export/media_checks.h"
#include "ffmpeg/runner.h"
#include "support/test_support.h"

namespace qv::testing {
namespace {

// Built on first use and shared by the ffmpeg and ffprobe calls here; plan_with_real_ffmpeg makes
// a runner of its own.
ProcessRunner& runner() {
  static ProcessRunner instance(bin_dir());
  return instance;
}

// The first ffmpeg run that fails throws, so the caller never gets as far as moving an incomplete
// set into place.
void generate(const std::filesystem::path& dir) {
  auto make = [&](std::vector<std::string> args) {
    if (auto error = run_ffmpeg(args)) throw std::runtime_error("media generation: " + *error);
  };
  const std::string d = dir.string();
  // Picture and sound come from two inputs of 2 s each; -shortest ends the file with the shorter
  // of them.
  make({"-y",
        "-loglevel",
        "error",
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=160x90:rate=30:duration=2",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:duration=2",
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-pix_fmt",
        "yuv420p",
        "-c:a",
        "aac",
        "-shortest",
        d + "/clip.mp4"});
  make({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=2",
        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", d + "/mute.mp4"});
  // This source has no duration and would go on without end; -frames:v 1 stops it after one
  // picture.
  make({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x90", "-frames:v", "1",
        d + "/still.png"});
  make({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=220:duration=2",
        d + "/tone.wav"});
  make({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
        "testsrc2=size=320x180:rate=30:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p", d + "/long.mp4"});
  make({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red@0.5:s=32x32", "-frames:v",
        "1", "-pix_fmt", "rgba", d + "/element.png"});
}

// One row ties a member of ColourMedia to the file made for it. Generating the files and filling
// in the struct both walk the same table, so they cannot disagree on a name or a colour.
struct ColourFile {
  ColourSource ColourMedia::*member;
  const char* name;
  std::uint8_t r, g, b;
  int fps;  // 0 for a PNG still
};

// A folder that exists already is used as it is, so after a change to these rows the folder name
// in colour_media() has to change too, or old files stay in use.
constexpr ColourFile kColourFiles[] = {
    {&ColourMedia::red, "red", 255, 0, 0, 30},
    {&ColourMedia::green, "green", 0, 255, 0, 30},
    {&ColourMedia::blue, "blue", 0, 0, 255, 30},
    {&ColourMedia::yellow, "yellow", 255, 255, 0, 30},
    {&ColourMedia::magenta, "magenta", 255, 0, 255, 30},
    {&ColourMedia::cyan, "cyan", 0, 255, 255, 30},
    {&ColourMedia::orange_25fps, "orange", 255, 150, 0, 25},
    {&ColourMedia::white_png, "white", 255, 255, 255, 0},
};

// The red row gives "red-30.mp4"; the white row, with fps 0, gives "white.png".
std::string colour_file_name(const ColourFile& file) {
  return std::string(file.name) +
         (file.fps == 0 ? ".png" : "-" + std::to_string(file.fps) + ".mp4");
}

void generate_colours(const std::filesystem::path& dir) {
  auto make = [&](std::vector<std::string> args) {
    if (auto error = run_ffmpeg(args)) throw std::runtime_error("media generation: " + *error);
  };
  for (const ColourFile& file : kColourFiles) {
    // "0x", six hex digits and the NUL take 9 of the 16 bytes. Orange, 255 150 0, becomes
    // 0xFF9600.
    char colour[16];
    std::snprintf(colour, sizeof colour, "0x%02X%02X%02X", file.r, file.g, file.b);
    const std::string out = (dir / colour_file_name(file)).string();
    if (file.fps == 0) {
      make({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
            std::string("color=c=") + colour + ":s=160x90", "-frames:v", "1", out});
    } else {
      make({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
            std::string("color=c=") + colour + ":s=160x90:d=4:r=" + std::to_string(file.fps),
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out});
    }
  }
  make({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
        "sine=frequency=330:sample_rate=44100:duration=80", (dir / "tone.wav").string()});
}

// `dir`, made by `generate` unless it is there already. Several test processes may get
// here at once: each builds privately, then moves its folder into place.
void generate_once(const std::filesystem::path& dir,
                   void (*generate)(const std::filesystem::path&)) {
  // Only the folder's existence counts, not what is in it.
  if (std::filesystem::exists(dir)) return;
  TempDir scratch;
  generate(scratch.path());
  // Staged beside the final folder because a rename cannot cross file systems, and the temporary
  // folder may be on another one. The process id keeps the staging folders of parallel processes
  // apart.
  auto staged = dir.parent_path() / (dir.filename().string() + "." + std::to_string(::getpid()));
  // An earlier process with the same id may have left this folder behind, and the copy below fails
  // on files that already exist.
  std::filesystem::remove_all(staged);
  // Without the recursive option only the files directly in the folder are copied; a generator
  // that made subfolders would lose them here.
  std::filesystem::copy(scratch.path(), staged);
  std::error_code lost_race;
  // A rename onto a folder that has files in it fails, so the first process to arrive wins and the
  // others drop their copy and use the winner's.
  std::filesystem::rename(staged, dir, lost_race);
  if (lost_race) std::filesystem::remove_all(staged);
}

}  // namespace

const ColourMedia& colour_media() {
  // The language runs this initializer once even when threads call together; if it throws, the
  // next call tries again.
  static const ColourMedia instance = [] {
    const auto dir = bin_dir() / "colour-media-2";
    generate_once(dir, generate_colours);
    ColourMedia m;
    for (const ColourFile& file : kColourFiles) {
      // The row's member pointer picks the field to fill; the values follow the field order of
      // ColourSource.
      m.*file.member = {(dir / colour_file_name(file)).string(), file.name, file.r, file.g, file.b};
    }
    m.tone = (dir / "tone.wav").string();
    return m;
  }();
  return instance;
}

const Media& media() {
  static const Media instance = [] {
    // libsodium returns 1 when it was started before, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    // Named after what it holds, so that a folder left by an older set is not reused.
    const auto dir = bin_dir() / "test-media-2";
    if (!std::filesystem::exists(dir / "element.png")) {
      // Several test processes may get here at once: build privately, then move into place.
      TempDir scratch;
      generate(scratch.path());
      // Beside the final folder, so that the rename below stays within one file system.
      auto staged = bin_dir() / ("test-media." + std::to_string(::getpid()));
      std::filesystem::remove_all(staged);
      std::filesystem::copy(scratch.path(), staged);
      std::error_code lost_race;
      std::filesystem::rename(staged, dir, lost_race);
      if (lost_race) std::filesystem::remove_all(staged);
    }
    Media m;
    m.dir = dir;
    m.clip = (dir / "clip.mp4").string();
    m.mute = (dir / "mute.mp4").string();
    m.still = (dir / "still.png").string();
    m.tone = (dir / "tone.wav").string();
    m.long_clip = (dir / "long.mp4").string();
    std::string png = read_file(dir / "element.png");
    // The encoded length counts a terminating NUL: 3 bytes need 4 characters and the NUL, 5 in
    // all. The string is made that long for libsodium to write into and shortened by one
    // afterwards.
    std::string b64(sodium_base64_encoded_len(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()),
                      png.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // the terminating NUL
    m.element_png_base64 = b64;
    return m;
  }();
  return instance;
}

// The first video stream in file order, or null when there is none. The pointer leads into
// streams, so it is valid only while this ProbeInfo lives and its vector is unchanged.
const StreamInfo* ProbeInfo::video() const {
  for (const auto& s : streams) {
    if (s.codec_type == "video") return &s;
  }
  return nullptr;
}

const StreamInfo* ProbeInfo::audio() const {
  for (const auto& s : streams) {
    if (s.codec_type == "audio") return &s;
  }
  return nullptr;
}

std::int64_t count_frames(const std::filesystem::path& path) {
  // -count_frames makes ffprobe decode the whole first video stream instead of trusting the number
  // in the header, and csv=p=0 prints the bare number.
  auto out = runner().run("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-select_streams",
                                               "v:0", "-show_entries", "stream=nb_read_frames",
                                               "-of", "csv=p=0", path.string()});
  // The exit code is an optional: one without a value also differs from 0 and counts as a failure.
  // So does empty output.
  if (!out || out->exit_code != 0 || out->stdout_bytes.empty()) return -1;
  return std::atoll(out->stdout_bytes.c_str());
}

std::optional<ProbeInfo> probe(const std::filesystem::path& path) {
  auto out = runner().run("/usr/bin/ffprobe",
                          {"-v", "error", "-show_entries",
                           "stream=codec_type,width,height,pix_fmt,duration:format=duration", "-of",
                           "json", path.string()});
  if (!out || out->exit_code != 0) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(out->stdout_bytes).get(doc) != simdjson::SUCCESS) return std::nullopt;
  // ffprobe writes durations as JSON strings such as "2.000000", hence the detour through text. A
  // missing key gives 0.
  auto number = [](simdjson::dom::element e, const char* key) {
    std::string_view text;
    if (e[key].get_string().get(text) == simdjson::SUCCESS) return std::stod(std::string(text));
    return 0.0;
  };
  ProbeInfo info;
  for (simdjson::dom::element s : doc["streams"].get_array()) {
    StreamInfo stream;
    stream.codec_type = std::string(s["codec_type"].get_string().value_unsafe());
    int64_t v;
    // Streams without a picture have no width or height, and the fields keep their 0.
    if (s["width"].get_int64().get(v) == simdjson::SUCCESS) stream.width = int(v);
    if (s["height"].get_int64().get(v) == simdjson::SUCCESS) stream.height = int(v);
    stream.duration = number(s, "duration");
    std::string_view pix_fmt;
    // Assigning copies the characters, which the view only borrows from the parser; the parser is
    // gone once this function returns.
    if (s["pix_fmt"].get_string().get(pix_fmt) == simdjson::SUCCESS) stream.pix_fmt = pix_fmt;
    info.streams.push_back(stream);
  }
  info.duration = number(doc["format"], "duration");
  return info;
}

std::string clip_json(const std::string& path, double in, double dur, double at,
                      const std::string& extra) {
  return R"({"sourcePath":)" + to_json(path) + R"(,"srcInSec":)" + shortest(in) +
         ",\"durSec\":" + shortest(dur) + ",\"atSec\":" + shortest(at) + extra + "}";
}

std::string sound_json(const std::string& path, double in, double dur, double at, double gain,
                       const std::string& extra) {
  // The gain travels as a further member ahead of the caller's own, so the rest of the object is
  // the same as for a clip.
  return clip_json(path, in, dur, at, ",\"gain\":" + shortest(gain) + extra);
}

Result<ReadyExport> plan_with_real_ffmpeg(const RenderManifest& manifest,
                                          const std::filesystem::path& temp_parent,
                                          const WindowPolicy& policy) {
  // Nothing is rendered here: the real ffmpeg serves the media checks, and the planned commands
  // wait for run_plan.
  ProcessRunner runner(bin_dir());
  FfmpegMediaChecks checks(runner, runner.sidecar("ffmpeg"));
  FontDirs fonts;
  fonts.resource_dir = bin_dir();
  return plan_export(manifest, checks, fonts, temp_parent, policy);
}

std::optional<std::string> run_plan(
    ReadyExport& ready,
    const std::function<std::optional<std::string>(const std::vector<std::string>&)>& run) {
  // Pointers into ready.plan, not copies, so run must leave the plan alone while the loop goes on.
  // The plan's main command is added last, after all windows.
  std::vector<const std::vector<std::string>*> runs;
  for (const auto& window : ready.plan.windows) runs.push_back(&window);
  runs.push_back(&ready.plan.args);
  for (const auto* args : runs) {
    // Returning here skips the move below, so a failed plan does not put its render file in place.
    if (auto error = run(*args)) return *error + "\nargs: " + join(*args, " ");
  }
  // With no render file there is nothing to move, and the plan is complete once its commands have
  // run.
  if (!ready.render_file) return std::nullopt;
  auto moved = ready.render_file->move_into_place();
  if (!moved) return moved.error();
  return std::nullopt;
}

std::optional<std::string> run_plan(ReadyExport& ready) {
  return run_plan(ready, [](const std::vector<std::string>& args) { return run_ffmpeg(args); });
}

std::vector<BrokenFile> broken_media(const std::filesystem::path& dir) {
  const std::string clip = read_file(media().clip);
  // The writes below pick their file by position in this list, so its order matters.
  const std::vector<BrokenFile> files = {{"cut short", (dir / "cut.mp4").string()},
                                         {"text", (dir / "notes.mp4").string()},
                                         {"empty", (dir / "empty.mp4").string()}};
  // ffmpeg's mp4 muxer puts the index after the media data unless told otherwise, so the first
  // half of the file lacks it.
  write_file(files[0].path, clip.substr(0, clip.size() / 2));
  write_file(files[1].path, "not a video, only a few words\n");
  write_file(files[2].path, "");
  return files;
}

std::string cover_art_mp3(const std::filesystem::path& dir) {
  const std::string path = (dir / "cover.mp3").string();
  // Both inputs are mapped: the tone becomes the audio, and the single mjpeg frame, marked
  // attached_pic, is stored as cover art and not as a moving picture.
  if (auto error = run_ffmpeg({"-y",
                               "-loglevel",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=d=2",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=s=64x64:d=1",
                               "-map",
                               "0",
                               "-map",
                               "1",
                               "-frames:v",
                               "1",
                               "-c:v",
                               "mjpeg",
                               "-disposition:v",
                               "attached_pic",
                               "-c:a",
                               "libmp3lame",
                               path})) {
    throw std::runtime_error("media generation: " + *error);
  }
  return path;
}

std::optional<std::string> run_ffmpeg(const std::vector<std::string>& args) {
  auto ffmpeg = runner().sidecar("ffmpeg");
  if (!ffmpeg) return ffmpeg.error();
  auto out = runner().run(*ffmpeg, args);
  if (!out) return out.error();
  // A process ended by a signal has no exit code. The empty optional differs from 0 as well, so it
  // gets here and is reported as "a signal".
  if (out->exit_code != 0) {
    return "ffmpeg exited with " +
           (out->exit_code ? std::to_string(*out->exit_code) : std::string("a signal")) + ": " +
           out->stderr_bytes;
  }
  return std::nullopt;
}

}  // namespace qv::testing
