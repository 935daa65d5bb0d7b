/*
 * Checks how an edit's manifest is turned into ffmpeg argument lists, temporary files and
 * refusals, without running ffmpeg. Cases take one of two routes. The pure one hands made-up facts
 * about sources to the planner and touches no disk. The fixture's route has empty files on disk
 * and faked media checks: facts are gathered first, the temporary folder's name is added to them,
 * the plan is built from them, and its files are written last. Expected values are mostly exact
 * argument lists and frame counts, so a change in the planner's filters, options or their order
 * shows up here as a changed string.
 */
#include "export/prepare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "bridge/manifest_json.h"
#include "export/graph_text.h"
#include "support/manifest_builder.h"
#include "support/test_support.h"

// Records are written with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv {
namespace {

using testing::ManifestBuilder;

// Answers the media questions from settings a case can change, and records what was asked, so a
// test can check both the plan and how much probing it cost. With no settings changed, each file
// has a picture and sound, and subtitles can be burned in.
class FakeChecks : public MediaChecks {
 public:
  std::map<std::string, bool> audio;  // paths not listed have audio
  bool subtitles = true;
  // Kept in the order asked and with repeats, so a file probed twice appears twice and an equality
  // check catches it.
  std::vector<std::string> probed;
  int filter_checks = 0;

  // Gives one entry for each path, in the order of the paths. Every file is reported as opened and
  // with a picture, the sound files too; only the audio stream depends on the settings.
  std::vector<std::optional<MediaProbe>> probe(const std::vector<std::string>& paths,
                                               RunControl*) override {
    std::vector<std::optional<MediaProbe>> out;
    for (const auto& p : paths) {
      probed.push_back(p);
      MediaProbe listed{.has_video = true, .opened = true};
      // The contains test has to come first: operator[] on a path that is not listed would insert
      // it as false and make the file silent.
      if (!audio.contains(p) || audio[p]) listed.audio.push_back({});
      out.push_back(listed);
    }
    return out;
  }
  bool can_burn_subtitles() override {
    ++filter_checks;
    return subtitles;
  }
};

// Gives each case its own folder of empty source files, which is enough because probing is faked
// and the plan is not run. Cases that need real paths use it: links to sources, files written for
// the plan, and the folder's removal.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.mp4", "b.mp4", "m.mp3", "v.wav", "still.png"}) {
      testing::write_file(temp_ / name, "");
    }
    std::filesystem::create_directories(temp_ / "res" / "fonts");
    testing::write_file(temp_ / "res" / "fonts" / "SpaceGrotesk-SemiBold.ttf", "");
    fonts_.resource_dir = temp_ / "res";
    // Without this the fonts installed on the machine could take part, and results could differ
    // from one machine to the next.
    fonts_.system_fallbacks.clear();
    // A folder of its own for the exports' temporary folders, so that counting its entries is not
    // thrown off by the sources beside it.
    std::filesystem::create_directories(temp_ / "tmp");
  }

  std::string path(const char* name) const { return (temp_ / name).string(); }

  // The export's plan and its files in a temporary folder under "tmp"; the output is left
  // to the plan's last run.
  Result<ReadyExport> plan(const ManifestBuilder& built, const WindowPolicy& policy = {}) {
    const RenderManifest m = built.manifest();
    PlanFacts facts = QV_TRY(prepare_export(m, checks_, fonts_));
    ReadyExport ready;
    ready.temp_dir = std::make_unique<ExportTempDir>(temp_ / "tmp");
    // Must be set before the plan is built, because the arguments name the files inside this
    // folder. The same folder object then writes those files, so names and files agree.
    facts.temp_folder = ready.temp_dir->path();
    ready.plan = QV_TRY(build_plan(m, facts, policy));
    QV_TRY(write_plan_files(ready.plan, *ready.temp_dir));
    // The folder object travels with the plan: a case may read the files as long as it holds the
    // result, and they go when the result does.
    return ready;
  }

  // Lets a case show that a refused plan left no folder behind.
  std::size_t temp_entries() const { return testing::entry_count(temp_ / "tmp"); }

  testing::TempDir temp_;
  FakeChecks checks_;
  FontDirs fonts_;
};

// Fits the picture inside 1920x1080 with its shape kept, then centres it on the full frame. A
// 1000x1000 source is scaled to 1080x1080 and gets (1920-1080)/2 = 420 pixels on either side.
const std::string kNormalize1080 =
    "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,"
    "fps=30,format=yuv420p,setsar=1";

// Sources that exist nowhere, which the facts say are usable files with sound: these cases
// look only at the plan's arguments, so the plan is made from the facts alone.
std::string src(const char* name) { return std::string("/nonexistent-qv-plan/") + name; }
const std::filesystem::path kFolder = "/nonexistent-qv-plan/tmp/qv-export-x";

// Holds no probe results and no key frames, so plans made from it as it stands rest on paths and
// sound alone. A case that depends on such details adds them to its own copy.
PlanFacts known_facts() {
  PlanFacts facts;
  for (const char* name : {"a.mp4", "b.mp4", "m.mp3", "v.wav", "still.png"}) {
    facts.paths[src(name)] = {.kind = PathFacts::Kind::usable};
    facts.has_audio[src(name)] = true;
  }
  facts.temp_folder = kFolder;
  return facts;
}

Result<ExportPlan> planned(const ManifestBuilder& built, const WindowPolicy& policy = {}) {
  return plan_render(built.manifest(), known_facts(), policy);
}

TEST(PlanRender, SinglePlainClipTakesTheFastPath) {
  // Placed at 0.005 s, the clip still counts as starting with the output; the next test shows that
  // 0.02 s does not.
  auto p = planned(ManifestBuilder().duration(5).clip(src("a.mp4"), 2, 5, 0.005));
  ASSERT_TRUE(p) << p.error();
  // One run does everything here: it seeks, fits the picture, and encodes picture and sound
  // straight to the output. The question mark in "0:a:0?" makes the sound optional to ffmpeg, so a
  // clip without an audio stream still exports.
  EXPECT_EQ(p->args,
            (std::vector<std::string>{
                "-y",       "-hide_banner", "-loglevel",  "error",        "-ss",       "2.000",
                "-i",       src("a.mp4"),   "-t",         "5.000",        "-map",      "0:v:0",
                "-map",     "0:a:0?",       "-vf",        kNormalize1080, "-c:v",      "libx264",
                "-preset",  "veryfast",     "-pix_fmt",   "yuv420p",      "-b:v",      "6220k",
                "-c:a",     "aac",          "-b:a",       "192k",         "-progress", "pipe:1",
                "-nostats", "-movflags",    "+faststart", "/out.mp4"}));
  EXPECT_EQ(p->total_sec, 5);
  EXPECT_TRUE(p->files.empty());  // nothing needed a temporary file
}

TEST(PlanRender, FastPathOnlyForOnePlainClipCoveringTheOutput) {
  // A lambda, not a shared builder, because the builder's calls change it in place; each case
  // below needs a fresh one to add to.
  auto clip_a = [] { return ManifestBuilder().duration(5).clip(src("a.mp4"), 0, 5, 0); };
  auto only = [](double in, double dur, double at, const std::string& extra = "") {
    return ManifestBuilder().duration(5).clip(src("a.mp4"), in, dur, at, extra);
  };
  struct Case {
    ManifestBuilder manifest;
    bool fast;
  };
  // The first case is the plain one, and each of the others departs from it in one respect: a late
  // start, 0.1 s too little picture, a changed speed, a still image, a second clip, a listed sound
  // or a layer.
  const Case cases[] = {
      {clip_a(), true},
      {only(0, 5, 0.02), false},
      {only(0, 4.9, 0), false},
      {only(0, 5, 0, R"(,"speed":2)"), false},
      {ManifestBuilder().duration(5).clip(src("still.png"), 0, 5, 0, R"(,"isImage":true)"), false},
      {clip_a().clip(src("b.mp4"), 0, 5, 5).duration(10), false},
      {clip_a().sound(src("m.mp3"), 0, 5, 0, 1), false},
      // The fast path plays the clip's own sound, which a listed sound, even a silent one,
      // leaves out.
      {clip_a().sound(src("m.mp3"), 0, 5, 0, 0), false},
      {clip_a().sound(src("a.mp4"), 0, 5, 0, 0), false},
      {clip_a().layer(src("b.mp4"), 0, 1, 0), false},
  };
  for (const auto& c : cases) {
    const std::string json = c.manifest.json();
    auto p = planned(c.manifest);
    ASSERT_TRUE(p) << json << "\n" << p.error();
    // The simple filter option serves as the sign of the fast path. Otherwise the last run joins
    // finished pieces and copies their picture, so it has no picture filter.
    bool has_vf = std::find(p->args.begin(), p->args.end(), "-vf") != p->args.end();
    EXPECT_EQ(has_vf, c.fast) << json;
  }
}

// The fast path's one seek and its mapped streams are right only for a tidy source: one
// that seeks to a key frame by itself, whose streams start together, and that holds the
// stretch asked for.
TEST(PlanRender, FastPathOnlyForASourceItsOneSeekServes) {
  // The source all cases start from: 30 s long with both streams at zero, so the stretch from 10
  // to 15 s that the clip asks for lies well inside it. The copies below each spoil one of these
  // properties.
  MediaProbe tidy{.duration_sec = 30.0, .has_video = true, .audio = {{}}, .opened = true};
  tidy.start_sec = 0;
  tidy.video.push_back({.width = 1920, .height = 1080, .start_sec = 0.0});
  tidy.audio[0].start_sec = 0;
  MediaProbe apart = tidy;
  apart.video[0].start_sec = 0.5;
  MediaProbe short_file = tidy;
  // The file now ends at 4 s, before the clip's in-point at 10 s.
  short_file.duration_sec = 4.0;
  struct Case {
    const char* name;
    MediaProbe probe;
    std::vector<KeyFrame> key_frames;
    bool fast;
  };
  const Case cases[] = {
      {"tidy", tidy, {}, true},
      {"video after its sound", apart, {}, false},
      {"no index to seek by", tidy, {{0, 0}, {10, 9.9}}, false},
      {"in-point past its end", short_file, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFacts facts = known_facts();
    facts.media[src("a.mp4")] = c.probe;
    // An empty list adds no entry to the facts, instead of an entry that is empty, so those cases
    // tell the planner nothing about key frames.
    if (!c.key_frames.empty()) facts.key_frames[src("a.mp4")] = c.key_frames;
    auto p =
        plan_render(ManifestBuilder().duration(5).clip(src("a.mp4"), 10, 5, 0).manifest(), facts);
    ASSERT_TRUE(p) << p.error();
    // On the fast path there are no window runs, since the single run in args makes the whole
    // output.
    EXPECT_EQ(p->windows.empty(), c.fast);
  }
}

// The second clip starts at 4.5 s, half a second before the first ends, so the output lasts 4.5 +
// 5 = 9.5 s, or 285 frames at 30 a second. That is under the 1000 frames allowed, hence one
// window.
TEST_F(Plan, WorkedExampleArgumentList) {
  // In one window: its run renders the picture into a piece, the join adds the sound.
  auto p = plan(ManifestBuilder()
                    .clip(path("a.mp4"), 2, 5, 0,
                          R"(,"xfadeToNext":{"type":"dissolve","durationSec":0.5},)"
                          R"("censors":[{"kind":"blur","x":0.1,"y":0.1,"w":0.2,"h":0.2,)"
                          R"("strength":0.5,"atSec":1,"durSec":2}])")
                    .clip(path("b.mp4"), 0, 5, 4.5)
                    .sound(path("m.mp3"), 0, 9.5, 0, 0.8, R"(,"duck":0.5)")
                    .sound(path("v.wav"), 0, 4, 1, 1),
                {.frames = 1000});
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->plan.windows.size(), 1u);
  const std::filesystem::path folder = p->temp_dir->path();
  // Each piece is cut to the 150 frames its 5 s cover, in 4:4:4 for the cross-fade, and the
  // picture to the 285 of 9.5 s.
  const std::string kGrid = ",fps=30:start_time=0,format=yuv420p,setsar=1";
  // The last frame is repeated without end and the result cut at frame 150 (5 s at 30 a second),
  // so the piece has exactly that length even when the source runs a little short. The
  // cross-fade's offset counts on this.
  const std::string kExact150 =
      ",setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=-1,trim=end_frame=150,format=yuv444p";
  const std::string kFit1080 =
      "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2";
  // Because -copyts keeps the source's own times, the first clip is trimmed from 2 to 7 s and then
  // shifted back by 2. The blur's box comes from fractions of the frame: 0.2 of 1920x1080 is
  // 384x216, placed at 0.1 of each side, 192 and 108. It shows from 1 s for 2 s, so between 1 and
  // 3. The fade's offset, 4.5, is where the second clip starts.
  const std::string graph =
      "[0:v]trim=start=2.000000:end=7.000000,setpts=PTS-2.000000/TB," + kFit1080 +
      "[nz0];"
      "[nz0]split[cb0_0][cr0_0];[cr0_0]crop=384:216:192:108,boxblur=22:1[cp0_0];[cb0_0][cp0_0]"
      "overlay=x=192:y=108:enable='between(t\\,1.000\\,3.000)'[cen0_0];"
      "[cen0_0]" +
      kFit1080 + kGrid + kExact150 +
      "[n0];"
      "[1:v]trim=end=5.000000," +
      kFit1080 + kGrid + kExact150 +
      "[n1];"
      "[n0][n1]xfade=transition=dissolve:duration=0.500:offset=4.500[x1];"
      "[x1]settb=1/30,setpts=N[vseq];"
      "[vseq]settb=1/30,setpts=N,tpad=stop=-1,trim=end_frame=285[vout]";
  EXPECT_EQ(p->plan.windows[0], (std::vector<std::string>{"-y",
                                                          "-hide_banner",
                                                          "-loglevel",
                                                          "error",
                                                          "-copyts",
                                                          "-start_at_zero",  //
                                                          "-ss",
                                                          "2.000",
                                                          "-t",
                                                          "5.000",
                                                          "-i",
                                                          path("a.mp4"),  //
                                                          "-ss",
                                                          "0.000",
                                                          "-t",
                                                          "5.000",
                                                          "-i",
                                                          path("b.mp4"),  //
                                                          "-filter_complex",
                                                          graph,
                                                          "-map",
                                                          "[vout]",
                                                          "-an",  //
                                                          "-c:v",
                                                          "libx264",
                                                          "-preset",
                                                          "veryfast",
                                                          "-pix_fmt",
                                                          "yuv420p",
                                                          "-b:v",
                                                          "6220k",  //
                                                          "-progress",
                                                          "pipe:1",
                                                          "-nostats",
                                                          (folder / "piece-0.mp4").string()}));
  // The list of pieces is input 0 of the join, so the sounds begin at input 1. The second starts
  // at 1 s, hence its delay of 1000 ms. It is split in two because a filter label can be used
  // once: one copy is heard in the mix, the other drives the compressor that lowers the ducked
  // music. Padding keeps the shorter sound from ending early, and the mix is then cut to 9.5 s.
  const std::string sound =
      "[1:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,volume=0.8000,"
      "apad[a0];"
      "[2:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,adelay=1000:all=1,"
      "volume=1.0000,apad[a1];"
      "[a1]asplit=2[trigmix][sc0];"
      "[a0][sc0]sidechaincompress=threshold=0.0400:ratio=8.00:attack=20:release=450[ducked0];"
      "[trigmix][ducked0]amix=inputs=2:normalize=0:dropout_transition=0[amixraw];"
      "[amixraw]alimiter=limit=0.95:latency=1,atrim=end=9.500,apad=whole_dur=9.500[aout]";
  // The picture is copied, not encoded again, so the bit rate set in the window's run is what
  // reaches the output. The concat format has to stand before its own -i, as ffmpeg applies input
  // options to the next input.
  EXPECT_EQ(p->plan.args, (std::vector<std::string>{"-y",
                                                    "-hide_banner",
                                                    "-loglevel",
                                                    "error",  //
                                                    "-f",
                                                    "concat",
                                                    "-i",
                                                    (folder / "pieces.txt").string(),  //
                                                    "-ss",
                                                    "0.000",
                                                    "-t",
                                                    "9.500",
                                                    "-i",
                                                    path("m.mp3"),  //
                                                    "-ss",
                                                    "0.000",
                                                    "-t",
                                                    "4.000",
                                                    "-i",
                                                    path("v.wav"),  //
                                                    "-filter_complex",
                                                    sound,
                                                    "-map",
                                                    "0:v",
                                                    "-map",
                                                    "[aout]",
                                                    "-c:v",
                                                    "copy",  //
                                                    "-c:a",
                                                    "aac",
                                                    "-b:a",
                                                    "192k",  //
                                                    "-progress",
                                                    "pipe:1",
                                                    "-nostats",  //
                                                    "-movflags",
                                                    "+faststart",
                                                    "/out.mp4"}));
  EXPECT_EQ(testing::read_file(folder / "pieces.txt"),
            "ffconcat version 1.0\nfile piece-0.mp4\nduration 9.500000\n");
  EXPECT_EQ(p->plan.total_sec, 9.5);
}

// One sound file is used twice and has no audio stream; the other has a stream but a gain of zero.
// Neither can be heard, for different reasons.
TEST_F(Plan, AudioSourcesAreProbedOnceAndSilentOnesDropped) {
  checks_.audio[path("v.wav")] = false;
  auto p = plan(ManifestBuilder()
                    .clip(path("a.mp4"), 0, 5, 0, R"(,"speed":2)")
                    .sound(path("v.wav"), 0, 2, 0, 1)
                    .sound(path("v.wav"), 2, 2, 2, 1)
                    .sound(path("m.mp3"), 0, 2, 0, 0));
  ASSERT_TRUE(p) << p.error();
  // The clip's file is probed for its picture, the heard sound for its stream; the silent
  // one not at all.
  EXPECT_EQ(checks_.probed, (std::vector<std::string>{path("a.mp4"), path("v.wav")}));
  ASSERT_GE(p->plan.args.size(), 2u);
  // With nothing left to mix, the run is told to write no sound and gets no audio encoder, rather
  // than an empty mix.
  EXPECT_EQ(std::count(p->plan.args.begin(), p->plan.args.end(), "-an"), 1);
  EXPECT_EQ(std::count(p->plan.args.begin(), p->plan.args.end(), "-c:a"), 0);
}

TEST(PlanRender, AtMostTwoHundredAudibleSources) {
  auto sources = [](int audible, int silent) {
    ManifestBuilder m;
    m.duration(5).clip(src("a.mp4"), 0, 5, 0);
    // The first sounds get a gain of 1 and the rest 0, which makes them silent.
    for (int i = 0; i < audible + silent; ++i) m.sound(src("m.mp3"), 0, 1, 0, i < audible ? 1 : 0);
    return m;
  };
  auto too_many = planned(sources(201, 0));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "timeline has too many audio sources for one export (201 > 200)");
  // Silent sounds do not count towards the limit: 201 are listed here, 200 of them heard, and the
  // plan is made.
  EXPECT_TRUE(planned(sources(200, 1)));
}

TEST_F(Plan, LongTimelineInWindowsJoinedWithTheSound) {
  ManifestBuilder m;
  // Each clip plays 0.5 s, but the in-points move on by only 0.37 s, so each clip starts in the
  // source before the previous one has ended. They cannot be read in one forward pass, and each
  // needs an input of its own. A clip is 15 frames, and 40 of them make 20 s.
  for (int i = 0; i < 40; ++i) m.clip(path("a.mp4"), 0.37 * i, 0.5, 0.5 * i);
  m.sound(path("m.mp3"), 0, 20, 0, 1);
  auto windowed = [&](const WindowPolicy& policy) { return plan(m, policy); };
  // Two windows a run would cut 600 frames in halves, but a window holds 16 clips at most:
  // cut where the 17th starts.
  auto p = windowed({.max_inputs = 16, .runs = 1});
  ASSERT_TRUE(p) << p.error();
  // 16 clips of 15 frames are 240, so the cuts fall at 8 and 16 s, and the last 8 clips fill the
  // remaining 120 frames.
  ASSERT_EQ(p->plan.window_frames, (std::vector<std::int64_t>{240, 240, 120}));
  const std::filesystem::path folder = p->temp_dir->path();
  for (std::size_t w = 0; w < 3; ++w) {
    const auto& run = p->plan.windows[w];
    EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 6),
              (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-copyts",
                                        "-start_at_zero"}));
    // Every clip that shows in the window, each from where the window needs it.
    EXPECT_EQ(std::count(run.begin(), run.end(), "-i"), w < 2 ? 16 : 8) << w;
    const std::vector<std::string> tail(run.end() - 15, run.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "-map", "[vout]", "-an", "-c:v", "libx264", "-preset", "veryfast",
                        "-pix_fmt", "yuv420p", "-b:v", "6220k", "-progress", "pipe:1", "-nostats",
                        (folder / ("piece-" + std::to_string(w) + ".mp4")).string()}))
        << w;
  }
  // The six options shared by the whole run come first, so index 6 is where the first input's own
  // options begin.
  EXPECT_EQ(p->plan.windows[1][6], "-ss");
  EXPECT_EQ(p->plan.windows[1][7], "5.920");  // clip 16's in-point
  EXPECT_EQ(testing::read_file(folder / "pieces.txt"),
            "ffconcat version 1.0\nfile piece-0.mp4\nduration 8.000000\nfile piece-1.mp4\n"
            "duration 8.000000\nfile piece-2.mp4\nduration 4.000000\n");
  // The join copies the pieces and mixes the sound after them.
  const std::vector<std::string> head(p->plan.args.begin(), p->plan.args.begin() + 14);
  EXPECT_EQ(head, (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-f",
                                            "concat", "-i", (folder / "pieces.txt").string(), "-ss",
                                            "0.000", "-t", "20.000", "-i", path("m.mp3")}));
  // The last ten arguments are the four for the audio encoder, three for progress and three for
  // the output, so this slice is the six before them: what is mapped and how the picture is
  // handled.
  EXPECT_EQ(std::vector<std::string>(p->plan.args.end() - 16, p->plan.args.end() - 10),
            (std::vector<std::string>{"-map", "0:v", "-map", "[aout]", "-c:v", "copy"}));

  // Shorter windows cut inside clips, where the window's length falls; fewer inputs a
  // window cut at the clips' edges.
  auto thirds = windowed({.max_inputs = 16, .runs = 1, .frames = 200});
  ASSERT_TRUE(thirds);
  EXPECT_EQ(thirds->plan.window_frames, (std::vector<std::int64_t>{200, 200, 200}));
  // The durations match the gaps between cut times rounded to six places: 6.666667, 13.333333 and
  // 20. The middle one is therefore 6.666666, and the three add up to exactly 20 s, where rounding
  // each length by itself would give 20.000001.
  EXPECT_EQ(testing::read_file(thirds->temp_dir->path() / "pieces.txt"),
            "ffconcat version 1.0\nfile piece-0.mp4\nduration 6.666667\nfile piece-1.mp4\n"
            "duration 6.666666\nfile piece-2.mp4\nduration 6.666667\n");
  auto narrow = windowed({.max_inputs = 4, .runs = 1});
  ASSERT_TRUE(narrow);
  // Four clips of 15 frames fill a window, and 600 / 60 = 10.
  EXPECT_EQ(narrow->plan.window_frames.size(), 10u);  // 60 frames each
  for (const auto& run : narrow->plan.windows)
    EXPECT_LE(std::count(run.begin(), run.end(), "-i"), 4);
  // One window when told.
  auto whole = windowed({.max_inputs = SIZE_MAX, .frames = 100000});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->plan.window_frames, (std::vector<std::int64_t>{600}));
}

// A slideshow whose every join is a cross-fade still cuts into windows of few inputs each:
// between the fades, inside the clips.
TEST(PlanRender, AllCrossFadedTimelineInWindowsOfFewInputs) {
  ManifestBuilder m;
  // The last clip starts at 63 * 1.5 = 94.5 s and plays 2 s, which gives 96.5 s.
  m.duration(96.5);
  for (int i = 0; i < 64; ++i) {
    // Clips overlap by the 0.5 s of their fade, so an inner clip has 1 s to itself between its two
    // fades, and that is where a cut can go. The last clip has no next one to fade to.
    m.clip(src("a.mp4"), 0.5 * i, 2, 1.5 * i,
           i < 63 ? R"(,"xfadeToNext":{"type":"fade","durationSec":0.5})" : "");
  }
  auto p = planned(m, {.max_inputs = 8, .runs = 2});
  ASSERT_TRUE(p) << p.error();
  // 64 clips with at most 8 inputs in a window need at least 64 / 8 = 8 windows.
  EXPECT_GE(p->windows.size(), 8u);
  std::int64_t frames = 0;
  for (std::size_t w = 0; w < p->windows.size(); ++w) {
    const auto& run = p->windows[w];
    EXPECT_LE(std::count(run.begin(), run.end(), "-i"), 8) << w;
    frames += p->window_frames[w];
  }
  // 96.5 s at 30 frames a second. The sum shows that no frame is lost or made twice where windows
  // meet.
  EXPECT_EQ(frames, 2895);
}

// A clip that cannot be cut (vignette) starting just after where a window would end: the
// short window before it goes with the one before that, instead of a run of 26 frames.
TEST(PlanRender, AShortWindowBeforeAnUncutClipJoinsTheOneBefore) {
  auto p =
      planned(ManifestBuilder()
                  .clip(src("a.mp4"), 0, 6, 0, R"(,"xfadeToNext":{"type":"fade","durationSec":1})")
                  .clip(src("b.mp4"), 0, 7, 5, R"(,"effects":{"vignette":0.6})")
                  .duration(12),
              {.runs = 2, .frames = 120});
  ASSERT_TRUE(p) << p.error();
  // The vignette clip starts at 5 s, frame 150, and the cut falls two frames before it. The first
  // window thus runs past the 120 frames asked for, and the second holds the rest, 360 - 148 =
  // 212, since that clip stays whole.
  EXPECT_EQ(p->window_frames, (std::vector<std::int64_t>{148, 212}));
}

// Short cuts played forward through one source share one input: a window holds more of
// them than it may open inputs, up to its bound on clips, since each finished clip keeps a
// frame until its run ends.
TEST(PlanRender, ClipsSharingAnInputCountOnceAsInputsAndEachAsPieces) {
  ManifestBuilder m;
  // Here the in-points move on by 0.37 s while a clip plays only 0.2 s, so the source is read
  // strictly forward with a gap of 0.17 s between clips. That is what lets them share an input.
  for (int i = 0; i < 60; ++i) m.clip(src("a.mp4"), 0.37 * i, 0.2, 0.2 * i);
  auto p = planned(m.duration(12), {.max_inputs = 2, .max_pieces = 12, .runs = 2});
  ASSERT_TRUE(p) << p.error();
  // A clip is 6 frames, so 12 of them make a window of 72, and 60 clips need five windows. The
  // limit of two inputs is not what cuts here, as each run opens one.
  ASSERT_EQ(p->windows.size(), 5u);
  for (std::size_t w = 0; w < p->windows.size(); ++w) {
    const auto& run = p->windows[w];
    EXPECT_EQ(std::count(run.begin(), run.end(), "-i"), 1) << w;
    EXPECT_EQ(p->window_frames[w], 72) << w;
  }
}

// Times far past any real edit make frame numbers at the end of 64 bits; cutting such a
// timeline into windows must neither wrap them round nor make a window of no frames.
TEST(PlanRender, AbsurdTimesCutIntoWindowsWithoutOverflow) {
  const char* fade10 = R"(,"xfadeToNext":{"type":"fade","durationSec":10})";
  struct Case {
    const char* name;
    ManifestBuilder manifest;
  };
  // At 30 frames a second, 1e308 s is past the largest double, about 1.8e308, so the product is
  // infinite before it is ever turned into a 64-bit frame number. The cases put such a time in a
  // clip's length, in a clip's start, and in a layer that cannot be cut.
  const Case cases[] = {
      {"a clip of 1e308 s cross-fading into a short one",
       ManifestBuilder()
           .duration(1e308)
           .clip(src("a.mp4"), 0, 1e308, 0, fade10)
           .clip(src("b.mp4"), 0, 14, 5)},
      {"a short clip placed at 1e308 s", ManifestBuilder()
                                             .duration(1e308)
                                             .clip(src("a.mp4"), 0, 5, 0)
                                             .clip(src("b.mp4"), 0, 14, 1e308)},
      {"an uncut layer running to 1e308 s",
       ManifestBuilder()
           .duration(1e308)
           .clip(src("a.mp4"), 0, 1e308, 0)
           .layer(src("b.mp4"), 0, 1e308, 1e300, R"(,"effects":{"vignette":0.6})")},
  };
  for (const Case& c : cases) {
    for (std::size_t runs : {1, 2}) {
      auto p = planned(c.manifest, {.runs = runs});
      ASSERT_TRUE(p) << c.name << ": " << p.error();
      ASSERT_FALSE(p->window_frames.empty()) << c.name;
      // A count that wrapped round would be negative and an empty window would be zero, so this
      // one check catches both.
      for (std::int64_t frames : p->window_frames) EXPECT_GT(frames, 0) << c.name;
    }
  }
}

TEST(PlanRender, AtMostSixtyFourLayersAndPictures) {
  auto layers = [](int count) {
    ManifestBuilder m;
    m.duration(5).clip(src("a.mp4"), 0, 5, 0);
    for (int i = 0; i < count; ++i) m.layer(src("b.mp4"), 0, 1, 0);
    return m;
  };
  auto too_many = planned(layers(65));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(),
            "timeline has too many video layers and picture elements for one export (65 > 64)");
  // The clip underneath is not counted: 64 layers on top of it are still accepted.
  EXPECT_TRUE(planned(layers(64)));
}

// The kernel hands a program no argument over 128 KiB, and the text overlays' filters all go
// into one: an edit that could never start is refused before a file is written, naming the
// limit, and quickly, however many overlays it has.
TEST_F(Plan, TextOverlaysAreBoundByWhatOneRunCanTake) {
  auto overlays = [&](int count) {
    ManifestBuilder m;
    m.clip(path("a.mp4"), 0, 5, 0);
    for (int i = 0; i < count; ++i)
      m.text("hi", 0, 1, R"(,"yFrac":0.5,"color":"#fff","sizePct":5)");
    return m;
  };
  struct Case {
    int count;
    std::string error;  // its start; "" when it plans
  };
  // The first case is over the limit on the number of overlays. The second is within that limit
  // but makes too long a filter graph, so the two checks are seen separately. The third fits both.
  const Case cases[] = {
      {100000, "timeline has too many text overlays for one export (100000 > 1023)"},
      {1000, "timeline's filter graph is too long for one ffmpeg run ("},
      {200, ""},
  };
  for (const auto& c : cases) {
    auto p = plan(overlays(c.count));
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.count << ": " << p.error();
      continue;
    }
    ASSERT_FALSE(p) << c.count;
    EXPECT_TRUE(p.error().starts_with(c.error)) << p.error();
    // 131071 is 128 * 1024 - 1, which leaves one byte for the zero that ends an argument. The
    // first case is excused because its error is about the count, not the length.
    EXPECT_TRUE(p.error().ends_with(" > 131071 bytes); use fewer text overlays, layers or picture "
                                    "elements") ||
                c.count == 100000)
        << p.error();
    EXPECT_EQ(temp_entries(), 0u) << c.count;
  }
}

// An output that is another name for a file the export reads would be truncated by ffmpeg
// before it is read: the user's original gone, and the export "done".
TEST_F(Plan, RefusesAnOutputThatIsOneOfItsSources) {
  const std::filesystem::path a = temp_ / "a.mp4";
  std::filesystem::create_symlink(a, temp_ / "link.mp4");
  std::filesystem::create_hard_link(a, temp_ / "hard.mp4");
  testing::write_file(temp_ / "other.mp4", "");
  auto to = [&](const std::string& output) {
    // The label is what the refusal calls the clip. The layer and the music further down have
    // none, and their errors give the path instead.
    return ManifestBuilder().output(output).clip(path("a.mp4"), 0, 5, 0, R"(,"label":"Intro")");
  };
  auto with_music = [&](const std::string& output) {
    return to(output).sound(path("m.mp3"), 0, 5, 0, 1);
  };
  struct Case {
    std::string output;
    const char* error;  // none: the export goes ahead
  };
  const std::string refused_a =
      "the output file is the source \"Intro\" itself; choose another file to export to";
  // The first five name the same file: by its own path, by two other spellings, through a symbolic
  // link and through a hard link. Comparing the text of paths would miss four of them, and
  // resolving links would still miss the hard link. The last three are read by nothing in this
  // edit, so they may be written, even where a file is already there.
  const Case cases[] = {
      {a.string(), refused_a.c_str()},
      {(temp_ / "." / "a.mp4").string(), refused_a.c_str()},
      {(temp_ / "tmp" / ".." / "a.mp4").string(), refused_a.c_str()},
      {(temp_ / "link.mp4").string(), refused_a.c_str()},
      {(temp_ / "hard.mp4").string(), refused_a.c_str()},
      {path("b.mp4"), nullptr},  // checked below with the layer
      {(temp_ / "other.mp4").string(), nullptr},
      {(temp_ / "new.mp4").string(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto p = plan(with_music(c.output));
    if (c.error == nullptr) {
      EXPECT_TRUE(p) << p.error();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.error);
    }
  }
  // The same output was accepted above; it is refused now because a layer reads from it.
  auto over_layer = plan(to(path("b.mp4")).layer(path("b.mp4"), 0, 1, 0));
  ASSERT_FALSE(over_layer);
  EXPECT_EQ(over_layer.error(), "the output file is the source \"" + path("b.mp4") +
                                    "\" itself; choose another file to export to");
  auto over_music = plan(with_music(path("m.mp3")));
  ASSERT_FALSE(over_music);
  EXPECT_EQ(over_music.error(), "the output file is the source \"" + path("m.mp3") +
                                    "\" itself; choose another file to export to");
}

TEST(PlanRender, BitRateFollowsTheOutputSize) {
  struct Case {
    std::uint32_t w, h, fps;
    std::uint64_t kbps;
  };
  // The rate works out at a tenth of a bit per pixel, rounded down, with a floor of 4000. 1920 *
  // 1080 * 30 is 62208000 pixels a second, which gives 6220, while 1280 * 720 * 30 would give only
  // 2764 and is raised to 4000.
  const Case cases[] = {{1280, 720, 30, 4000}, {1920, 1080, 30, 6220}, {3840, 2160, 60, 49766}};
  for (const auto& c : cases) {
    EXPECT_EQ(video_bitrate_kbps(RenderOutputSpec{"", c.w, c.h, c.fps}), c.kbps);
  }
}

TEST_F(Plan, CaptionsAreBurnedInFromAPrivateFile) {
  // The apostrophe would need quoting inside a filter graph. In a file of its own the text is kept
  // byte for byte, and only the file's path has to be quoted.
  const std::string ass = "[Script Info]\nTitle: it's\n\n";
  std::filesystem::path dir;
  {
    // The inner braces end the plan's life before the last check, which expects the folder to be
    // gone.
    auto p = plan(ManifestBuilder().clip(path("a.mp4"), 0, 5, 0).captions(ass));
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->temp_dir->created());
    dir = p->temp_dir->path();
    EXPECT_EQ(dir.parent_path(), temp_ / "tmp");
    EXPECT_EQ(dir.filename().string().rfind("qv-export-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only the owner may enter or list the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(testing::read_file(dir / "captions.ass"), ass);
    const std::string vf = p->plan.args[std::find(p->plan.args.begin(), p->plan.args.end(), "-vf") -
                                        p->plan.args.begin() + 1];
    // Captions do not force the edit into windows: their filter is added after the usual fitting
    // in the one simple chain.
    EXPECT_EQ(vf, kNormalize1080 +
                      ",subtitles=filename=" + fg_quote((dir / "captions.ass").string()) +
                      ":fontsdir=" + fg_quote((temp_ / "res" / "fonts").string()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));  // removed with the plan
}

TEST_F(Plan, BlankOrUnsupportedCaptionsBurnNothing) {
  auto blank = plan(ManifestBuilder().clip(path("a.mp4"), 0, 5, 0).captions(" \n\t "));
  ASSERT_TRUE(blank);
  // Captions of nothing but white space are treated as none, so whether subtitles can be burned in
  // is not even asked.
  EXPECT_EQ(checks_.filter_checks, 0);
  checks_.subtitles = false;
  auto unsupported = plan(ManifestBuilder().clip(path("a.mp4"), 0, 5, 0).captions("[Script Info]"));
  ASSERT_TRUE(unsupported);
  // Still 1 in total, so the question was asked once, for the second edit alone. A build of ffmpeg
  // without the filter does not fail the export; the captions are left out and no folder is made
  // for them.
  EXPECT_EQ(checks_.filter_checks, 1);
  EXPECT_FALSE(unsupported->temp_dir->created());
}

TEST(ExportTempDir, NeverReusesAPathThatAlreadyExists) {
  testing::TempDir temp;
  ExportTempDir dir(temp.path());
  // The name is chosen on construction but nothing is made yet, which gives the test its chance to
  // take the name first.
  const auto planted = dir.path();
  std::filesystem::create_directory_symlink(temp.path(), planted);  // a squatter's link
  ASSERT_TRUE(dir.ensure());
  EXPECT_NE(dir.path(), planted);
  // symlink_status looks at the entry itself. The plain status would follow a link and report a
  // directory even if the folder were one.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(dir.path())));
  ASSERT_TRUE(dir.write_file("x.txt", "x"));
  // The planted link leads to this very folder, so a file written through it would turn up here.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "x.txt"));
  dir.remove();
  EXPECT_TRUE(std::filesystem::is_symlink(planted));  // not followed, not removed
}

// A 1 x 1 PNG, base64.
const std::string kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ";

// Looks for a part of an argument, since paths are often buried inside one long filter graph.
bool has_arg_with(const std::vector<std::string>& args, const std::string& part) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& arg) { return arg.find(part) != std::string::npos; });
}

// The plan knows only what the facts tell: the sources, the fonts and the temporary folder
// exist nowhere, and the files are named, in the order they are to be made, not made.
TEST(PlanRender, TakesEverythingFromTheFactsAndMakesNothing) {
  const std::filesystem::path nowhere = "/nonexistent-qv-plan";
  const std::filesystem::path folder = nowhere / "tmp" / "qv-export-x";
  const std::string video = (nowhere / "a.mp4").string(), music = (nowhere / "m.mp3").string();
  RenderManifest m;
  m.version = 1;
  m.output = {(nowhere / "out.mp4").string(), 1280, 720, 30};
  m.duration_sec = 4;
  m.video = {{.source_path = video, .dur_sec = 2},
             {.source_path = video, .dur_sec = 2, .at_sec = 2}};
  m.audio = {{.source_path = music, .dur_sec = 4, .gain = 1}};
  Overlay text;
  text.text = "50% off";
  text.upper = true;
  text.dur_sec = 1;
  text.size_pct = 5;
  text.font_id = "inter";
  m.overlays = {text};
  m.caption_ass = "[Script Info]\n";
  m.overlay_elements = {{.png = kPng, .transform = {.scale = 1}, .dur_sec = 1, .base_frac = 1}};

  PlanFacts facts;
  facts.paths[video] = {.kind = PathFacts::Kind::usable};
  facts.paths[music] = {.kind = PathFacts::Kind::usable};
  facts.has_audio[music] = true;
  facts.can_burn_subtitles = true;
  facts.fonts = {{"inter", nowhere / "fonts" / "Inter.ttf"},
                 {"", nowhere / "fonts" / "Fallback.ttf"}};
  facts.temp_folder = folder;

  // Both clips play the same stretch of one source, so they cannot share an input, and a limit of
  // one gives each its own window.
  auto plan = plan_render(m, facts, WindowPolicy{.max_inputs = 1});
  ASSERT_TRUE(plan) << plan.error();
  using Kind = PlannedFile::Kind;
  std::vector<std::pair<Kind, std::string>> files;
  for (const auto& file : plan->files) files.emplace_back(file.kind, file.name);
  EXPECT_EQ(files, (std::vector<std::pair<Kind, std::string>>{{Kind::overlay_text, "ov0.txt"},
                                                              {Kind::captions, "captions.ass"},
                                                              {Kind::picture, "ovel0.png"},
                                                              {Kind::piece_list, "pieces.txt"}}));
  ASSERT_EQ(plan->files.size(), 4u);
  // Upper case is applied and the percent sign gets a backslash, because ffmpeg's drawtext treats
  // a bare one as the start of an expansion. The file holds a single backslash; the second belongs
  // to the C++ literal.
  EXPECT_EQ(plan->files[0].bytes, "50\\% OFF");
  EXPECT_EQ(plan->files[1].bytes, "[Script Info]\n");
  // The manifest carries the picture as base64, and the planned file holds the decoded bytes,
  // which begin with the PNG signature.
  EXPECT_EQ(plan->files[2].bytes.substr(0, 4), "\x89PNG");
  ASSERT_EQ(plan->windows.size(), 2u);  // one clip a window
  // The text and the picture are shown for 1 s from the start, which lies inside the first
  // window's 2 s, so their files must be named in that run.
  for (const std::string& part :
       {"fontfile='/nonexistent-qv-plan/fonts/Inter.ttf':textfile='" +
            (folder / "ov0.txt").string(),
        "subtitles=filename='" + (folder / "captions.ass").string() +
            "':fontsdir='/nonexistent-qv-plan/fonts'",
        (folder / "ovel0.png").string(), (folder / "piece-0.mp4").string()}) {
    EXPECT_TRUE(has_arg_with(plan->windows[0], part)) << part;
  }
  EXPECT_TRUE(has_arg_with(plan->args, (folder / "pieces.txt").string()));
  EXPECT_FALSE(std::filesystem::exists(nowhere));

  // A path the facts leave out is missing, whatever is on disk.
  facts.paths.erase(music);
  auto unlisted = plan_render(m, facts, WindowPolicy{.max_inputs = 1});
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), "audio source for \"" + music + "\" is missing: " + music);
}

// The folder's first name was taken (here by a squatter's link): it is made under another,
// before the plan, so that the arguments name the folder that holds the files and nothing
// goes into the squatted one.
TEST(ExportTempDir, IsMadeUnderAnotherNameWhenItsFirstIsTaken) {
  testing::TempDir temp;
  ExportTempDir dir(temp.path());
  const std::filesystem::path planted = dir.path();
  // The link leads to a folder of its own, so that anything written through it can be seen there
  // at the end.
  std::filesystem::create_directories(temp.path() / "theirs");
  std::filesystem::create_directory_symlink(temp.path() / "theirs", planted);
  const std::string source = (temp.path() / "a.mp4").string();
  RenderManifest m;
  m.version = 1;
  m.output = {(temp.path() / "out.mp4").string(), 1280, 720, 30};
  m.duration_sec = 2;
  m.video = {{.source_path = source, .dur_sec = 2}};
  m.caption_ass = "[Script Info]\n";
  PlanFacts facts;
  facts.paths[source] = {.kind = PathFacts::Kind::usable};
  facts.can_burn_subtitles = true;

  // The folder is made first because that may change its name. Taking the path before this call
  // would put the planted name into the arguments while the files went elsewhere.
  ASSERT_TRUE(dir.ensure());
  ASSERT_NE(dir.path(), planted);
  facts.temp_folder = dir.path();
  auto plan = plan_render(m, facts);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(write_plan_files(*plan, dir));
  EXPECT_EQ(testing::read_file(dir.path() / "captions.ass"), "[Script Info]\n");
  EXPECT_TRUE(has_arg_with(
      plan->args, "subtitles=filename=" + fg_quote((dir.path() / "captions.ass").string())));
  EXPECT_FALSE(has_arg_with(plan->args, planted.string()));
  EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "theirs"));
}

}  // namespace
}  // namespace qv
