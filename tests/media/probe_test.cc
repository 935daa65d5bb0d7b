#include "media/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "support/fake_ffmpeg.h"
#include "support/media_fixture.h"
#include "support/test_support.h"

namespace qv {

// Needed by EXPECT_EQ on the stream vectors and by ElementsAre. It stays outside the unnamed
// namespace, in the namespace of AudioStreamInfo, so that argument-dependent lookup finds it from
// inside the test library. A field added to the struct must be added here too, or differences in
// it go unnoticed.
bool operator==(const AudioStreamInfo& a, const AudioStreamInfo& b) {
  return a.index == b.index && a.codec == b.codec && a.channels == b.channels && a.label == b.label;
}

// GoogleTest finds this by argument-dependent lookup as well; without it a failed comparison would
// show the struct as raw bytes.
void PrintTo(const AudioStreamInfo& s, std::ostream* os) {
  *os << "{" << s.index << ", \"" << s.codec << "\", \"" << s.channels << "\", \"" << s.label
      << "\"}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kInf = std::numeric_limits<double>::infinity();

// An empty seconds value means the text must be refused, which is different from a time of zero.
struct HhmmssCase {
  const char* text;
  std::optional<double> seconds;
};

// The result is hours * 3600 + minutes * 60 + seconds, with each piece read as a floating-point
// number of its own. So "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5, and "0:75:10" gives 4500 +
// 10 = 4510. A sign belongs to its piece alone: "-1:0:30" is -3600 + 30 = -3570. Exponents work in
// any piece, so "1.:2e1:5E-1" is 3600 + 1200 + 0.5. Numbers too large become infinity and numbers
// too small become zero, but neither is refused.
TEST(ParseHhmmss, ReadsClockTimes) {
  const HhmmssCase cases[] = {
      {"01:02:03.5", 3723.5},
      {"00:00:10.00", 10},
      {"0:75:10", 4510},  // pieces are not limited to clock ranges
      {"1:2:3:4", 3723},  // anything after a third colon is ignored
      {"1:2:3:", 3723},
      {" 01 : 02 :\t03 ", 3723},  // each piece trimmed
      {"-1:0:30", -3570},
      {"+1:0:.5", 3600.5},
      {"1.:2e1:5E-1", 4800.5},
      {"inf:0:0", kInf},
      {"0:0:Infinity", kInf},
      {"0:0:1e400", kInf},
      {"0:0:1e-400", 0},
      {"02:03", std::nullopt},  // fewer than three pieces
      {"a:b:c", std::nullopt},
      {"", std::nullopt},
      {"N/A", std::nullopt},
      {":1:2", std::nullopt},  // an empty piece is no number
      {"1:2:", std::nullopt},
      {"1:2:3abc", std::nullopt},
      {"1:2:3 4", std::nullopt},
      {"0x1:0:0", std::nullopt},
      {"1:2:.", std::nullopt},
      {"1:2:e5", std::nullopt},
      {"1:2:1e", std::nullopt},
      {"1:2:+", std::nullopt},
      {"1:2:nan(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_hhmmss(c.text), c.seconds) << c.text;
  }
  // NaN never compares equal, even to itself, so this case cannot go in the table. The plain word
  // is accepted, unlike the "nan(1)" form above.
  auto nan = parse_hhmmss("0:0:NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// One listing and the whole probe expected from it. An empty duration covers a missing, an
// unreadable and a non-positive time alike.
struct ProbeCase {
  const char* name;
  std::string listing;
  std::optional<double> duration;
  bool has_video;
  std::vector<AudioStreamInfo> audio;
};

// A stream's label comes from the first source that yields one: a title line that follows it, then
// the first parenthesised text after the stream marker, then "Track N" with N one above the index.
// The parenthesised text is trimmed and must be 1 to 8 bytes long, so "日本" (6 bytes in UTF-8) is
// kept while "日本語" (9 bytes) falls back to "Track 1". The codec is the first comma-separated field
// after the audio marker and the channels are the third, which stays empty when there are fewer
// fields.
TEST(ParseProbe, FollowsTheListingRules) {
  // Each duration line is tried until one is above zero. "00:-01:05.00" comes to -60 + 5 = -55, so
  // it is passed over just like "N/A". A title applies to the audio stream line before it, and any
  // other stream line in between, video or data, ends that link.
  const ProbeCase cases[] = {
      {"empty", "", std::nullopt, false, {}},
      {"no recognised line", "garbage\nmore: garbage\n", std::nullopt, false, {}},
      // Duration.
      {"duration", "Duration: 00:00:10.00, start: 0.000000, bitrate: 128 kb/s", 10, false, {}},
      {"indented duration without a comma", "  Duration: 00:01:00.5\r\n", 60.5, false, {}},
      {"duration n/a", "Duration: N/A, bitrate: N/A", std::nullopt, false, {}},
      {"zero duration", "Duration: 00:00:00.00, start: 0.000000", std::nullopt, false, {}},
      {"negative duration", "Duration: 00:-01:05.00, start: 0", std::nullopt, false, {}},
      {"bare marker", "Duration:", std::nullopt, false, {}},
      {"lower case", "duration: 00:00:01.00", std::nullopt, false, {}},
      {"first positive duration wins",
       "Duration: N/A, bitrate: N/A\nDuration: 00:00:00.00\nDuration: 00:00:05.00, start: 0\n"
       "Duration: 00:00:07.00, start: 0\n",
       5,
       false,
       {}},
      // Audio stream lines.
      {"tagged aac",
       "  Stream #0:1[0x2](eng): Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s (default)",
       std::nullopt,
       false,
       {{0, "aac (LC)", "stereo", "eng"}}},
      {"untagged mp3",
       "Stream #0:0: Audio: mp3, 48000 Hz, mono, fltp, 128 kb/s",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Track 1"}}},
      {"codec word as label",
       "Stream #0:1: Audio: aac (LC), 48000 Hz, stereo",
       std::nullopt,
       false,
       {{0, "aac (LC)", "stereo", "LC"}}},
      {"tag of nine bytes",
       "Stream #0:0(abcdefghi): Audio: pcm_s16le, 48000 Hz, stereo",
       std::nullopt,
       false,
       {{0, "pcm_s16le", "stereo", "Track 1"}}},
      {"tag of eight bytes, trimmed",
       "Stream #0:0( abcdefgh ): Audio: pcm_s16le, 48000 Hz, stereo",
       std::nullopt,
       false,
       {{0, "pcm_s16le", "stereo", "abcdefgh"}}},
      {"tag lengths count bytes",
       "Stream #0:0(日本語): Audio: a, b, c\nStream #0:1(日本): Audio: a, b, c",
       std::nullopt,
       false,
       {{0, "a", "c", "Track 1"}, {1, "a", "c", "日本"}}},
      {"empty and blank parentheses do not fall through to later ones",
       "Stream #0:0(): Audio: aac (LC), 1 Hz, mono\nStream #0:1( ): Audio: aac (LC), 1 Hz, mono",
       std::nullopt,
       false,
       {{0, "aac (LC)", "mono", "Track 1"}, {1, "aac (LC)", "mono", "Track 2"}}},
      {"open parenthesis never closed",
       "Stream #0:0(eng: Audio: opus, 48000 Hz",
       std::nullopt,
       false,
       {{0, "opus", "", "Track 1"}}},
      {"parentheses before the marker are not looked at",
       "[in] (junk) Stream #0:0: Audio: flac, 44100 Hz, mono, s16",
       std::nullopt,
       false,
       {{0, "flac", "mono", "Track 1"}}},
      {"fewer than three fields",
       "Stream #0:0: Audio: opus, 48000 Hz",
       std::nullopt,
       false,
       {{0, "opus", "", "Track 1"}}},
      {"no field at all", "Stream #0:0: Audio:", std::nullopt, false, {{0, "", "", "Track 1"}}},
      {"the piece ends at a second audio marker",
       "Stream #0:0: Audio: a, b, c: Audio: d, e, f",
       std::nullopt,
       false,
       {{0, "a", "c", "Track 1"}}},
      {"indices and track numbers count audio streams only",
       "Stream #0:0: Video: h264\nStream #0:1: Audio: mp3, 1 Hz, mono\n"
       "Stream #0:2: Subtitle: ass\nStream #0:3: Audio: mp3, 1 Hz, stereo",
       std::nullopt,
       true,
       {{0, "mp3", "mono", "Track 1"}, {1, "mp3", "stereo", "Track 2"}}},
      {"audio marker without a stream marker",
       "Input #0: Audio: mp3, 1 Hz, mono",
       std::nullopt,
       false,
       {}},
      // Video.
      {"video stream", "Stream #0:0(und): Video: h264 (High)", std::nullopt, true, {}},
      // A cover picture is no moving picture: a clip of it would show nothing.
      {"cover picture",
       "Stream #0:0: Audio: mp3, 44100 Hz, mono\n"
       "Stream #0:1: Video: png, rgb24(pc), 64x36, 90k tbn (attached pic)",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Track 1"}}},
      {"video marker without a stream marker", "Output: Video: h264", std::nullopt, false, {}},
      {"data stream", "Stream #0:2: Data: bin_data", std::nullopt, false, {}},
      // Title metadata.
      {"title after metadata lines",
       "Stream #0:1(eng): Audio: aac (LC), 48000 Hz, stereo\n    Metadata:\n"
       "      handler_name    : SoundHandler\n      title           : Commentary\n",
       std::nullopt,
       false,
       {{0, "aac (LC)", "stereo", "Commentary"}}},
      {"a later title overrides, an empty one or one without a colon does not",
       "Stream #0:0: Audio: mp3, 1 Hz, mono\ntitle : First\ntitle : Second\ntitle :   \n"
       "title Third\n",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Second"}}},
      {"title value keeps later colons",
       "Stream #0:0: Audio: mp3, 1 Hz, mono\ntitle: Director: cut\n",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Director: cut"}}},
      {"any line beginning with title counts",
       "Stream #0:0: Audio: mp3, 1 Hz, mono\ntitles : Extra\n",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Extra"}}},
      {"title only for the latest audio stream",
       "Stream #0:0: Audio: mp3, 1 Hz, mono\nStream #0:1: Audio: mp3, 1 Hz, mono\ntitle: B\n",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Track 1"}, {1, "mp3", "mono", "B"}}},
      {"title before any stream",
       "title : Film\nStream #0:0: Audio: mp3, 1 Hz, mono\n",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Track 1"}}},
      {"title after a video stream line",
       "Stream #0:0: Audio: mp3, 1 Hz, mono\nStream #0:1: Video: h264\ntitle : Cover\n",
       std::nullopt,
       true,
       {{0, "mp3", "mono", "Track 1"}}},
      {"title after a data stream line",
       "Stream #0:0: Audio: mp3, 1 Hz, mono\nStream #0:1: Data: bin_data\ntitle : Data\n",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Track 1"}}},
      {"upper-case title",
       "Stream #0:0: Audio: mp3, 1 Hz, mono\nTITLE : X\n",
       std::nullopt,
       false,
       {{0, "mp3", "mono", "Track 1"}}},
      // Bytes that are not UTF-8 become U+FFFD before anything is cut out.
      {"invalid bytes",
       "Stream #0:0(\xFF\xFE): Audio: mp\xE2\x82, 1 Hz, mono\n"
       "Stream #0:1: Audio: mp3, 1 Hz, mono\ntitle : A\xC3\n",
       std::nullopt,
       false,
       {{0, "mp\xEF\xBF\xBD", "mono", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {1, "mp3", "mono", "A\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    // Names the table row in failure messages, since all rows share the same three checks.
    SCOPED_TRACE(c.name);
    MediaProbe probe = parse_probe(c.listing);
    EXPECT_EQ(probe.duration_sec, c.duration);
    EXPECT_EQ(probe.has_video, c.has_video);
    EXPECT_EQ(probe.audio, c.audio);
  }
}

// Real ffmpeg on generated media.
class ProbeMedia : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because encoding the files for each test would
  // be wasted work. The tests only read them, so they can share them in any order.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const std::string multi = (*dir_ / "multi.mkv").string();
    const std::string cover = (*dir_ / "cover.mp3").string();
    const std::string& picture = testing::media().still;
    // Video plus three audio streams: mono "eng", stereo "deu", 5.1 "fra" with a title.
    std::vector<std::string> args = {"-y", "-loglevel", "error"};
    // The order fixes the input numbers used by -map below: 0 is the picture, 1 to 3 are the
    // tones.
    for (const char* source :
         {"testsrc=size=64x36:rate=10:duration=1", "sine=frequency=440:duration=1",
          "sine=frequency=550:duration=1", "sine=frequency=660:duration=1"}) {
      args.insert(args.end(), {"-f", "lavfi", "-i", source});
    }
    // The explicit maps are needed because ffmpeg by default picks only one stream of each type.
    // In -ac:a:N the number counts output audio streams only, so a:0 is the first tone although it
    // is stream 1 of the file.
    args.insert(args.end(),
                {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:a", "-c:v", "mpeg4",
                 "-c:a", "aac", "-ac:a:0", "1", "-ac:a:1", "2", "-ac:a:2", "6"});
    // The third audio stream gets both a language and a title, to show that the title wins as the
    // label. The output path comes last because ffmpeg applies options to the file that follows
    // them.
    args.insert(args.end(),
                {"-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=deu",
                 "-metadata:s:a:2", "language=fra", "-metadata:s:a:2", "title=Commentary", multi});
    auto error = testing::run_ffmpeg(args);
    ASSERT_FALSE(error) << *error;
    // An audio file with an attached cover picture.
    args = {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    // Input 1 is the still picture. The attached_pic disposition marks it as a cover, which is
    // what the listing shows as "(attached pic)".
    args.insert(args.end(), {"-i", picture, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame",
                             "-c:v", "png", "-disposition:v", "attached_pic", cover});
    error = testing::run_ffmpeg(args);
    ASSERT_FALSE(error) << *error;
  }
  // The directory is held by a raw static pointer, so it has to be deleted by hand once the last
  // test has run.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs the ffmpeg that the runner finds under the test binary directory. Tests that need another
  // executable, or none, call probe_media directly.
  Result<MediaProbe> probe(const std::string& path) {
    return probe_media(runner_, runner_.sidecar("ffmpeg"), path);
  }

  // Static because SetUpTestSuite is static and fills it before any fixture object exists. The
  // runner is an ordinary member, so each test gets a new one.
  static testing::TempDir* dir_;
  ProcessRunner runner_{testing::bin_dir()};
};

testing::TempDir* ProbeMedia::dir_ = nullptr;

TEST_F(ProbeMedia, ListsVideoAndTaggedAudioStreams) {
  // The this-> is required: the new variable already hides the member function of the same name
  // inside its own initialiser.
  auto probe = this->probe((*dir_ / "multi.mkv").string());
  ASSERT_TRUE(probe.ok()) << probe.error();
  ASSERT_TRUE(probe->duration_sec.has_value());
  // The tolerance leaves room for audio encoders that work in whole frames. With AAC's 1024
  // samples per frame, one second at 44100 Hz is about 43.07 frames, so the track need not last
  // exactly one second.
  EXPECT_NEAR(*probe->duration_sec, 1.0, 0.1);
  EXPECT_TRUE(probe->has_video);
  // The indices start at 0 although the video is the first stream in the file, since they count
  // audio streams only. The "fra" tag of the third stream gives way to its title.
  EXPECT_THAT(probe->audio, ElementsAre(AudioStreamInfo{0, "aac (LC)", "mono", "eng"},
                                        AudioStreamInfo{1, "aac (LC)", "stereo", "deu"},
                                        AudioStreamInfo{2, "aac (LC)", "5.1", "Commentary"}));
}

TEST_F(ProbeMedia, CoverPictureIsNoVideo) {
  auto probe = this->probe((*dir_ / "cover.mp3").string());
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_FALSE(probe->has_video);
  // The picture is not dropped silently: it is reported in cover_art, apart from has_video.
  EXPECT_TRUE(probe->cover_art);
  ASSERT_EQ(probe->audio.size(), 1u);
  EXPECT_EQ(probe->audio[0].channels, "mono");
  EXPECT_EQ(probe->audio[0].label, "Track 1");
}

// No title or language is expected here, so only the index, the channels and the length are
// checked.
TEST_F(ProbeMedia, AudioOnlyFile) {
  auto probe = this->probe(testing::media().tone);
  ASSERT_TRUE(probe.ok()) << probe.error();
  ASSERT_TRUE(probe->duration_sec.has_value());
  EXPECT_NEAR(*probe->duration_sec, 2.0, 0.1);
  EXPECT_FALSE(probe->has_video);
  ASSERT_EQ(probe->audio.size(), 1u);
  EXPECT_EQ(probe->audio[0].index, 0u);
  EXPECT_EQ(probe->audio[0].channels, "mono");
}

TEST_F(ProbeMedia, FilesThatCannotBeOpenedGiveAnEmptyProbe) {
  // With a NUL byte the path names no file; cut at the NUL it would name the tone.
  const std::string paths[] = {(dir_->path() / "missing.mp4").string(), "",
                               testing::media().tone + std::string("\0.mp4", 5)};
  // Each path must give a successful result with nothing in it, so callers cannot tell an
  // unreadable file from an error by ok() alone. The length of 5 passed with the last path keeps
  // the NUL and ".mp4", which a plain conversion from the literal would drop.
  for (const auto& path : paths) {
    auto probe = this->probe(path);
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_FALSE(probe->duration_sec.has_value());
    EXPECT_FALSE(probe->has_video);
    EXPECT_THAT(probe->audio, IsEmpty());
  }
}

// Stands in for ffmpeg to show the exact arguments and which output is read.
TEST_F(ProbeMedia, ReadsTheErrorStreamOfOneRunWithTheInputOnly) {
  testing::TempDir bin;
  // The probe is the run the stand-in usually answers as a pre-flight: here it answers
  // itself, with a video stream on the wrong output.
  testing::FakeFfmpeg fake;
  fake.answers_preflight = false;
  // The script puts a video line on standard output and the real listing on standard error, then
  // exits with 1, as ffmpeg does when given an input but no output file. The backslashes are
  // doubled so that the shell's printf, not C++, turns \377 into the byte 0xFF.
  fake.otherwise =
      "echo 'Stream #0:0: Video: h264'\n"
      "printf '  Duration: 00:00:03.00, start: 0\\n"
      "  Stream #0:0(\\377): Audio: mp3, 1 Hz, mono\\n' >&2\n"
      "exit 1";
  auto ffmpeg = testing::write_fake_ffmpeg(bin / "fake-ffmpeg", fake);

  // The space in the name shows that the path travels as one argument and is not split by a shell.
  const std::string input = (bin / "in put.mp4").string();
  testing::write_file(input, "media");
  auto probe = probe_media(runner_, ffmpeg, input);
  ASSERT_TRUE(probe.ok()) << probe.error();
  // A value here despite exit status 1 shows that the status does not decide the result.
  EXPECT_EQ(probe->duration_sec, 3.0);
  EXPECT_FALSE(probe->has_video);
  // The 0xFF byte in the tag arrives as U+FFFD, 3 bytes long, which still fits the limit of 8 for
  // a label.
  EXPECT_THAT(probe->audio, ElementsAre(AudioStreamInfo{0, "mp3", "mono", "\xEF\xBF\xBD"}));
  EXPECT_EQ(testing::read_file(bin / "args"),
            "-hide_banner\n-loglevel\ntrace\n-i\n" + input + "\n");

  // A path with a NUL byte is not handed on at all.
  std::filesystem::remove(bin / "args");
  probe = probe_media(runner_, ffmpeg, input + std::string("\0x", 2));
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_FALSE(probe->duration_sec.has_value());
  EXPECT_THAT(probe->audio, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(bin / "args"));
}

TEST_F(ProbeMedia, SidecarProblemsAreErrors) {
  // The executable is passed as a result that may itself be a failure; its message is then carried
  // into the probe's error.
  auto unavailable = probe_media(runner_, fail("no executable path"), testing::media().tone);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), "ffmpeg sidecar unavailable: no executable path");

  // Here the missing file is the executable, not the input, so the system's "not found" is an
  // error instead of an empty probe.
  auto not_started = probe_media(runner_, dir_->path() / "no-ffmpeg", testing::media().tone);
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error(), "probe failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv
