/*
 * Checks the ffmpeg arguments and the filter graph text that push_audio builds from a list of
 * audio sources. Cases go through mix(), which starts the input numbering at 2 and returns the
 * graph, plus a copy of the context when a test wants the collected arguments. The expected text
 * is assembled from source_chain and tail, so a table row spells out just the part that differs.
 * The test about stream start times calls push_audio directly, because it has to pass probe
 * results. Apart from the duck amount and extreme number tests, whole strings are compared, so a
 * change in number formatting, filter order or label naming shows up here.
 */
#include "export/render/audio_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

// Records are written with designated initializers naming only the fields a case sets;
// the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every source is brought to the same sample format, rate and channel layout before any other
// filter, so the later steps see matching streams.
const std::string kFormat = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";

// "[{input}:a]aformat=...{filters}[a{k}]"
std::string source_chain(int input, const std::string& filters, int k) {
  // The two numbers are independent: input is ffmpeg's input index, k the position in the source
  // list. The filters text has to bring its own leading comma.
  return "[" + std::to_string(input) + ":a]" + kFormat + filters + "[a" + std::to_string(k) + "]";
}

// Takes the total as finished text, such as "10.000", because the same three decimals appear in
// both the cut and the padding: atrim shortens a mix that runs over, apad fills one that ends
// early.
std::string tail(const std::string& total) {
  return "alimiter=limit=0.95:latency=1,atrim=end=" + total + ",apad=whole_dur=" + total + "[aout]";
}

// The result points into the caller's vector, so that vector must outlive its use and must not
// grow meanwhile. Binding by reference in the loop matters too; a copy would leave pointers to a
// dead loop variable.
std::vector<const AudioSource*> pointers(const std::vector<AudioSource>& sources) {
  std::vector<const AudioSource*> out;
  for (const auto& source : sources) out.push_back(&source);
  return out;
}

// Two video inputs come first, so input numbers and source labels differ by 2.
std::string mix(const std::vector<AudioSource>& sources, double total,
                BuilderContext* used = nullptr) {
  // Starting at 2 instead of 0 makes a mix-up of the two numberings visible: the first source
  // reads [2:a] but is labelled [a0].
  BuilderContext context;
  context.next_input = 2;
  std::string graph = push_audio(context, pointers(sources), total);
  // The context is local, so it is copied out after push_audio has filled it.
  if (used != nullptr) *used = context;
  return graph;
}

// One source and what it should produce: ss and t are the texts expected after -ss and -t, while
// filters is the part of the chain that varies.
struct SourceCase {
  const char* name;
  AudioSource source;
  std::string ss, t;
  std::string filters;  // between aformat and the output label
};

TEST(PushAudio, SingleSourceChain) {
  const std::string atempo2 = "atempo=2.000000", atempo05 = "atempo=0.500000";
  std::string ten_doublings, ten_halvings;
  // A single atempo step here stays between 0.5 and 2, so larger changes are split. Ten steps give
  // 2^10 = 1024 or 1/1024, which are the limits of the speed.
  for (int n = 0; n < 10; ++n) {
    ten_doublings += "," + atempo2;
    ten_halvings += "," + atempo05;
  }
  // The read length is duration times speed: 5 s at speed 3 reads 15 s and needs 2 * 1.5, 5 s at
  // 1024 reads 5120 s, and 5 / 1024 = 0.0049 is written as 0.005. A fade-out starts at duration
  // minus its length, so 5 - 2 = 3, and 5 - 8 is raised to 0. Delays are whole milliseconds: 0.4
  // ms rounds to 0 and drops the filter, 0.5 ms rounds to 1. Volume comes last, after tempo, fades
  // and delay.
  const SourceCase cases[] = {
      {"plain", {.dur_sec = 5, .gain = 1}, "0.000", "5.000", ",volume=1.0000"},
      {"gain and in-point",
       {.src_in_sec = 1.5, .dur_sec = 5, .gain = 0.8},
       "1.500",
       "5.000",
       ",volume=0.8000"},
      {"speed 3 splits",
       {.dur_sec = 5, .gain = 1, .speed = 3},
       "0.000",
       "15.000",
       ",atempo=2.000000,atempo=1.500000,volume=1.0000"},
      {"speed 0.25 splits",
       {.dur_sec = 5, .gain = 1, .speed = 0.25},
       "0.000",
       "1.250",
       ",atempo=0.500000,atempo=0.500000,volume=1.0000"},
      {"speed 4 is two factors 2",
       {.dur_sec = 5, .gain = 1, .speed = 4},
       "0.000",
       "20.000",
       ",atempo=2.000000,atempo=2.000000,volume=1.0000"},
      {"speed just above 2 is one factor",
       {.dur_sec = 5, .gain = 1, .speed = 2.0000000005},
       "0.000",
       "10.000",
       ",atempo=2.000000,volume=1.0000"},
      {"speed near 1 adds no tempo",
       {.dur_sec = 5, .gain = 1, .speed = 1.0000000001},
       "0.000",
       "5.000",
       ",volume=1.0000"},
      {"speed 0 plays at 1",
       {.dur_sec = 5, .gain = 1, .speed = 0},
       "0.000",
       "5.000",
       ",volume=1.0000"},
      {"negative speed plays at 1",
       {.dur_sec = 5, .gain = 1, .speed = -2},
       "0.000",
       "5.000",
       ",volume=1.0000"},
      {"NaN speed plays at 1",
       {.dur_sec = 5, .gain = 1, .speed = kNaN},
       "0.000",
       "5.000",
       ",volume=1.0000"},
      {"infinite speed plays at 1",
       {.dur_sec = 5, .gain = 1, .speed = kInf},
       "0.000",
       "5.000",
       ",volume=1.0000"},
      {"huge speed is held at 1024",
       {.dur_sec = 5, .gain = 1, .speed = 1e308},
       "0.000",
       "5120.000",
       ten_doublings + ",volume=1.0000"},
      {"tiny speed is held at 1/1024",
       {.dur_sec = 5, .gain = 1, .speed = 1e-300},
       "0.000",
       "0.005",
       ten_halvings + ",volume=1.0000"},
      {"fades",
       {.dur_sec = 5, .gain = 1, .fade_in_sec = 1, .fade_out_sec = 2},
       "0.000",
       "5.000",
       ",afade=t=in:st=0:d=1.000,afade=t=out:st=3.000:d=2.000,volume=1.0000"},
      {"fade-out longer than the source starts at 0",
       {.dur_sec = 5, .gain = 1, .fade_out_sec = 8},
       "0.000",
       "5.000",
       ",afade=t=out:st=0.000:d=8.000,volume=1.0000"},
      {"NaN fades are absent",
       {.dur_sec = 5, .gain = 1, .fade_in_sec = kNaN, .fade_out_sec = kNaN},
       "0.000",
       "5.000",
       ",volume=1.0000"},
      {"delay below half a millisecond",
       {.dur_sec = 5, .at_sec = 0.0004, .gain = 1},
       "0.000",
       "5.000",
       ",volume=1.0000"},
      {"delay of half a millisecond",
       {.dur_sec = 5, .at_sec = 0.0005, .gain = 1},
       "0.000",
       "5.000",
       ",adelay=1:all=1,volume=1.0000"},
      {"negative start is not delayed",
       {.dur_sec = 5, .at_sec = -3, .gain = 1},
       "0.000",
       "5.000",
       ",volume=1.0000"},
      {"huge start saturates the delay",
       {.dur_sec = 5, .at_sec = 1e308, .gain = 1},
       "0.000",
       "5.000",
       ",adelay=9223372036854775807:all=1,volume=1.0000"},
      {"negative in-point and duration",
       {.src_in_sec = -2, .dur_sec = -4, .gain = 1, .fade_out_sec = 1},
       "0.000",
       "0.000",
       ",afade=t=out:st=0.000:d=1.000,volume=1.0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioSource source = c.source;
    // The rows leave the path out; it is set on a copy because the table is const.
    source.source_path = "s.wav";
    BuilderContext context;
    // A lone source goes straight from [a0] into the tail, with no amix and no apad of its own.
    EXPECT_EQ(mix({source}, 10, &context),
              source_chain(2, c.filters, 0) + ";[a0]" + tail("10.000"));
    // The seek and length stand before -i, which makes them options of that input. Swapping the
    // order would change what ffmpeg applies them to.
    EXPECT_EQ(context.args, (std::vector<std::string>{"-ss", c.ss, "-t", c.t, "-i", "s.wav"}));
    EXPECT_EQ(context.next_input, 3u);
  }
}

// A source whose video starts half a second after its sound is cut by its own clock: read
// from the file's start, or seeking only well past both streams' starts.
TEST(PushAudio, SourceWhoseStreamsStartApartIsCutByItsOwnClock) {
  // The video starts at 0.5 s and the sound at 0. The copy for the other case is taken before its
  // video start is set to 0, so the two probes differ in that value alone.
  MediaProbe apart;
  apart.start_sec = 0;
  apart.has_video = true;
  apart.video.push_back({.start_sec = 0.5});
  apart.audio.push_back({.start_sec = 0});
  MediaProbe together = apart;
  together.video[0].start_sec = 0;
  // The filters expected after the cut whenever the streams start apart; first_pts=0 pins the
  // resampled sound to the start of the clip.
  const std::string own = "aresample=async=1:min_hard_comp=0.01:first_pts=0,volume=1.0000";
  struct Case {
    const char* name;
    // A reference, so the probes declared above have to outlive the table.
    const MediaProbe& probe;
    double in;
    std::vector<std::string> args;
    std::string filters;
  };
  // Reading runs 2 ms past the cut, and atrim makes the exact one. In point 0.6 has no -ss: it
  // reads 0.6 + 1 + 0.002 = 1.602 s and trims 0.6 to 1.6. In point 1.6 seeks half a second early,
  // to 1.1, so the cut lies at 0.5 to 1.5 of what was read, and asetpts moves it back to 0.
  const Case cases[] = {
      {"from the start", apart, 0, {"-t", "1.002", "-i", "s.mp4"}, ",atrim=end=1.000000," + own},
      {"in point before both streams are well under way",
       apart,
       0.6,
       {"-t", "1.602", "-i", "s.mp4"},
       ",atrim=start=0.600000:end=1.600000,asetpts=PTS-0.600000/TB," + own},
      {"in point well past both starts",
       apart,
       1.6,
       {"-ss", "1.100", "-t", "1.502", "-i", "s.mp4"},
       ",atrim=start=0.500000:end=1.500000,asetpts=PTS-0.500000/TB," + own},
      {"streams starting together are read as ever",
       together,
       1.6,
       {"-ss", "1.600", "-t", "1.000", "-i", "s.mp4"},
       ",volume=1.0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioSource source{.source_path = "s.mp4", .src_in_sec = c.in, .dur_sec = 1, .gain = 1};
    BuilderContext context;
    // The probes are keyed by source path. This context is a fresh one, hence input 0 in the
    // expected chain instead of the 2 that mix() gives.
    EXPECT_EQ(push_audio(context, {&source}, 10, {{"s.mp4", c.probe}}),
              source_chain(0, c.filters, 0) + ";[a0]" + tail("10.000"));
    EXPECT_EQ(context.args, c.args);
  }
}

struct MixCase {
  const char* name;
  std::vector<AudioSource> sources;
  double total;
  std::string expected;
};

TEST(PushAudio, MixAndDucking) {
  // duck is left unset here, which makes the source a trigger. Setting it at all, even to 0, makes
  // the source a ducked one.
  const AudioSource plain{.dur_sec = 5, .gain = 1};
  AudioSource ducked = plain;
  ducked.duck = 0;
  AudioSource ducked_full = plain;
  ducked_full.duck = 1;
  // normalize=0 keeps amix from scaling its inputs down, so the volumes set per source hold.
  const std::string amix = ":normalize=0:dropout_transition=0";
  const std::string volume = ",volume=1.0000";
  // Sources that go into a mix never end (ffmpeg 5.1's amix stalls when one ends with
  // samples still waiting); the tail cuts the mix at the total.
  const std::string mixed = volume + ",apad";

  // A filter output can be consumed once, so the trigger sound is split: one copy for the mix and
  // one per ducked source. Two ducked sources give asplit=3, and the final amix counts trigmix
  // plus both, again 3. Several triggers are first summed into [trigsum]; a single one is split
  // directly. The a labels follow list positions, while sc and ducked count the ducked sources
  // alone, so with ducked sources at 0 and 2 the second reads [a2][sc1].
  const MixCase cases[] = {
      {"music ducked under a voice",
       {{.source_path = "m.mp3", .dur_sec = 9.5, .gain = 0.8, .duck = 0.5},
        {.source_path = "v.wav", .dur_sec = 4, .at_sec = 1, .gain = 1}},
       9.5,
       "[2:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,volume=0.8000,apad["
       "a0];"
       "[3:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,adelay=1000:all=1,"
       "volume=1.0000,apad[a1];"
       "[a1]asplit=2[trigmix][sc0];"
       "[a0][sc0]sidechaincompress=threshold=0.0400:ratio=8.00:attack=20:release=450[ducked0];"
       "[trigmix][ducked0]amix=inputs=2:normalize=0:dropout_transition=0[amixraw];"
       "[amixraw]alimiter=limit=0.95:latency=1,atrim=end=9.500,apad=whole_dur=9.500[aout]"},
      {"several sources without ducking",
       {plain, plain, plain},
       5,
       source_chain(2, mixed, 0) + ";" + source_chain(3, mixed, 1) + ";" +
           source_chain(4, mixed, 2) + ";[a0][a1][a2]amix=inputs=3" + amix + "[amixraw];[amixraw]" +
           tail("5.000")},
      {"duck 0 still ducks",
       {ducked, plain},
       5,
       source_chain(2, mixed, 0) + ";" + source_chain(3, mixed, 1) +
           ";[a1]asplit=2[trigmix][sc0];"
           "[a0][sc0]sidechaincompress=threshold=0.0600:ratio=4.00:attack=20:release=300[ducked0];"
           "[trigmix][ducked0]amix=inputs=2" +
           amix + "[amixraw];[amixraw]" + tail("5.000")},
      {"three triggers and two ducked",
       {plain, plain, plain, ducked, ducked_full},
       5,
       source_chain(2, mixed, 0) + ";" + source_chain(3, mixed, 1) + ";" +
           source_chain(4, mixed, 2) + ";" + source_chain(5, mixed, 3) + ";" +
           source_chain(6, mixed, 4) + ";[a0][a1][a2]amix=inputs=3" + amix +
           "[trigsum];[trigsum]asplit=3[trigmix][sc0][sc1];"
           "[a3][sc0]sidechaincompress=threshold=0.0600:ratio=4.00:attack=20:release=300[ducked0];"
           "[a4][sc1]sidechaincompress=threshold=0.0200:ratio=12.00:attack=20:release=600["
           "ducked1];[trigmix][ducked0][ducked1]amix=inputs=3" +
           amix + "[amixraw];[amixraw]" + tail("5.000")},
      {"ducked sources between triggers keep their labels",
       {ducked, plain, ducked_full, plain},
       5,
       source_chain(2, mixed, 0) + ";" + source_chain(3, mixed, 1) + ";" +
           source_chain(4, mixed, 2) + ";" + source_chain(5, mixed, 3) + ";[a1][a3]amix=inputs=2" +
           amix +
           "[trigsum];[trigsum]asplit=3[trigmix][sc0][sc1];"
           "[a0][sc0]sidechaincompress=threshold=0.0600:ratio=4.00:attack=20:release=300[ducked0];"
           "[a2][sc1]sidechaincompress=threshold=0.0200:ratio=12.00:attack=20:release=600["
           "ducked1];[trigmix][ducked0][ducked1]amix=inputs=3" +
           amix + "[amixraw];[amixraw]" + tail("5.000")},
      // Nothing to duck against: the ducked sources are mixed as they are.
      {"all sources ducked",
       {ducked, ducked_full},
       5,
       source_chain(2, mixed, 0) + ";" + source_chain(3, mixed, 1) + ";[a0][a1]amix=inputs=2" +
           amix + "[amixraw];[amixraw]" + tail("5.000")},
      {"a single ducked source", {ducked}, 5, source_chain(2, volume, 0) + ";[a0]" + tail("5.000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mix(c.sources, c.total), c.expected);
  }
}

TEST(PushAudio, WorkedExampleInputs) {
  BuilderContext context;
  mix({{.source_path = "m.mp3", .dur_sec = 9.5, .gain = 0.8, .duck = 0.5},
       {.source_path = "v.wav", .dur_sec = 4, .at_sec = 1, .gain = 1}},
      9.5, &context);
  // Arguments follow the order of the sources, whichever of them is ducked.
  EXPECT_EQ(context.args, (std::vector<std::string>{"-ss", "0.000", "-t", "9.500", "-i", "m.mp3",
                                                    "-ss", "0.000", "-t", "4.000", "-i", "v.wav"}));
  // Two sources take inputs 2 and 3, leaving 4 for whoever adds the next input.
  EXPECT_EQ(context.next_input, 4u);
}

TEST(PushAudio, DuckAmountIsLimitedToZeroToOne) {
  // The settings move linearly with the amount: at 0.5 the threshold is 0.06 - 0.5 * 0.04 = 0.04,
  // the ratio 4 + 0.5 * 8 = 8 and the release 300 + 0.5 * 300 = 450. Values outside 0 to 1 take
  // the nearer end, and NaN counts as 0.
  const struct {
    double duck;
    std::string compressor;
  } cases[] = {
      {0, "threshold=0.0600:ratio=4.00:attack=20:release=300"},
      {0.5, "threshold=0.0400:ratio=8.00:attack=20:release=450"},
      {1, "threshold=0.0200:ratio=12.00:attack=20:release=600"},
      {2.5, "threshold=0.0200:ratio=12.00:attack=20:release=600"},
      {-1, "threshold=0.0600:ratio=4.00:attack=20:release=300"},
      {kNaN, "threshold=0.0600:ratio=4.00:attack=20:release=300"},
      {kInf, "threshold=0.0200:ratio=12.00:attack=20:release=600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duck);
    AudioSource ducked{.dur_sec = 5, .gain = 1, .duck = c.duck};
    // The trigger comes first, so the ducked source is a1 and uses sidechain sc0.
    const std::string graph = mix({AudioSource{.dur_sec = 5, .gain = 1}, ducked}, 5);
    // The semicolon in front and the label behind enclose the compressor text, so extra or missing
    // options fail as well.
    EXPECT_NE(graph.find(";[a1][sc0]sidechaincompress=" + c.compressor + "[ducked0];"),
              std::string::npos)
        << graph;
  }
}

// Any double may arrive from the page; the builder must stay defined and finish.
TEST(PushAudio, HostileNumbersStillGiveAGraph) {
  // Each value goes into all numeric fields at once and into the total too; 5e-324 is the smallest
  // positive double.
  const double values[] = {kNaN, kInf, -kInf, 1e308, -1e308, 0, -1, 5e-324};
  for (double v : values) {
    SCOPED_TRACE(v);
    AudioSource source{.src_in_sec = v,
                       .dur_sec = v,
                       .at_sec = v,
                       .gain = v,
                       .speed = v,
                       .fade_in_sec = v,
                       .fade_out_sec = v};
    AudioSource ducked = source;
    // duck is set even when v is NaN, so the middle source stays ducked and the outer two stay
    // triggers in each round.
    ducked.duck = v;
    BuilderContext context;
    const std::string graph = mix({source, ducked, source}, v, &context);
    EXPECT_TRUE(graph.ends_with("[aout]"));
    // The two triggers are already one stream at this point, so the final mix has two inputs, not
    // three.
    EXPECT_NE(graph.find("[trigmix][ducked0]amix=inputs=2"), std::string::npos);
    // Three sources with six arguments each: bad numbers must not drop a source or an option.
    EXPECT_EQ(context.args.size(), 18u);
  }
}

}  // namespace
}  // namespace qv
