#include "export/render/audio_mix.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr const char* kAmixOptions = ":normalize=0:dropout_transition=0";

// The page may send any number as a speed. A speed of 0 or less plays at normal speed, as on
// the video timeline; an absurd one is held to a range where the atempo chain stays short
// (each factor 2 or 0.5 covers one doubling, so at most ten of them).
double effective_speed(double speed) {
  if (!(speed > 0) || !std::isfinite(speed)) return 1.0;
  return std::clamp(speed, 1.0 / 1024, 1024.0);
}

// ",atempo=..." factors within atempo's range whose product is `speed`, or "" near 1.
std::string tempo_insert(double speed) {
  if (!(std::fabs(speed - 1) > 0.000000001)) return "";
  std::vector<std::string> factors;
  double rest = speed;
  while (rest > 2.000000001) {
    factors.push_back("atempo=" + fixed(2.0, 6));
    rest /= 2;
  }
  while (rest < 0.499999999) {
    factors.push_back("atempo=" + fixed(0.5, 6));
    rest *= 2;
  }
  factors.push_back("atempo=" + fixed(rest, 6));
  return "," + join(factors, ",");
}

// A seek lands this far before an in point at most, so that the decoder has its sound
// going by then and the stream's own first timestamps are behind it.
constexpr double kSeekLeadSec = 0.5;

// How a source whose streams start apart is read: from where the input seeks (0: no seek),
// and the stretch of its own clock, from that point on, that the source plays.
struct OwnClockCut {
  double seek = 0;
  double from = 0, to = 0;
};

// The cut of a source whose facts say its streams do not start together at the file's
// start, or none. A seek goes by the picture and drops the sound before the picture's
// first frame, so one comes only well after both streams have started; before that the
// file is read from its start. The final run does not keep the sources' clocks (no
// -copyts): an input's clock starts at 0 at the file's start, or at the seek point.
std::optional<OwnClockCut> own_clock_cut(const std::map<std::string, MediaProbe>& media,
                                         const std::string& path, double in, double length) {
  const auto found = media.find(path);
  if (found == media.end()) return std::nullopt;
  const MediaProbe& probe = found->second;
  const double file_start = probe.start_sec.value_or(0);
  if (!probe.streams_start_apart() && !(std::fabs(file_start) > 0.0005)) return std::nullopt;
  double later = 0;
  if (const VideoStreamInfo* picture = probe.picture(); picture && picture->start_sec) {
    later = std::max(later, *picture->start_sec - file_start);
  }
  if (!probe.audio.empty() && probe.audio[0].start_sec) {
    later = std::max(later, *probe.audio[0].start_sec - file_start);
  }
  OwnClockCut cut;
  // Whole milliseconds, as the argument is written.
  const double seek = std::floor((in - kSeekLeadSec) * 1000) / 1000;
  if (std::isfinite(seek) && seek > later + kSeekLeadSec) cut.seek = seek;
  cut.from = in - cut.seek;
  cut.to = cut.from + length;
  return cut;
}

// The source's stretch [from, to) of its own clock, moved to start at 0, with silence where
// the stream has none (before its first sample, or in a gap).
std::string own_clock_insert(const OwnClockCut& cut) {
  std::string insert = ",atrim=";
  if (cut.from > 0) insert += "start=" + fixed(cut.from, 6) + ":";
  insert += "end=" + fixed(cut.to, 6);
  if (cut.from > 0) insert += ",asetpts=PTS-" + fixed(cut.from, 6) + "/TB";
  return insert + ",aresample=async=1:min_hard_comp=0.01:first_pts=0";
}

std::string source_chain(std::uint32_t input, std::size_t position, const AudioSource& source,
                         double speed, bool mixed, const std::optional<OwnClockCut>& cut) {
  std::string chain = "[" + std::to_string(input) +
                      ":a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";
  if (cut) chain += own_clock_insert(*cut);
  chain += tempo_insert(speed);
  if (source.fade_in_sec > 0) chain += ",afade=t=in:st=0:d=" + fixed(source.fade_in_sec, 3);
  if (source.fade_out_sec > 0) {
    chain +=
        ",afade=t=out:st=" + fixed(clamp_non_negative(source.dur_sec - source.fade_out_sec), 3) +
        ":d=" + fixed(source.fade_out_sec, 3);
  }
  const std::int64_t delay_ms = round_i64(clamp_non_negative(source.at_sec) * 1000);
  if (delay_ms >= 1) chain += ",adelay=" + std::to_string(delay_ms) + ":all=1";
  chain += ",volume=" + fixed(source.gain, 4);
  // amix (ffmpeg 5.1) stops for good when an input other than the first ends while some of
  // its samples still wait to be mixed: the mix neither ends nor moves on. Mixed sources
  // therefore never end; they go on in silence until the tail cuts the mix at the total.
  if (mixed) chain += ",apad";
  chain += "[a" + std::to_string(position) + "]";
  return chain;
}

std::string source_label(std::size_t position) { return "[a" + std::to_string(position) + "]"; }

// The compressor that lowers a ducked source while the trigger mix is loud; a stronger
// amount reacts earlier, harder and lets go more slowly.
std::string compressor(double duck) {
  const double amount = std::min(clamp_non_negative(duck), 1.0);
  return "sidechaincompress=threshold=" + fixed(0.06 - 0.04 * amount, 4) +
         ":ratio=" + fixed(4 + 8 * amount, 2) +
         ":attack=20:release=" + fixed(300 + 300 * amount, 0);
}

}  // namespace

std::string push_audio(BuilderContext& context, const std::vector<const AudioSource*>& audible,
                       double total, const std::map<std::string, MediaProbe>& media) {
  std::vector<std::string> chains;
  std::vector<std::size_t> triggers, ducked;
  for (std::size_t k = 0; k < audible.size(); ++k) {
    const AudioSource& source = *audible[k];
    const double speed = effective_speed(source.speed);
    const double in = clamp_non_negative(source.src_in_sec);
    const double length = clamp_non_negative(source.dur_sec * speed);
    const std::optional<OwnClockCut> cut = own_clock_cut(media, source.source_path, in, length);
    std::uint32_t input;
    if (!cut) {
      input = context.push_input(
          {"-ss", fixed(in, 3), "-t", fixed(length, 3), "-i", source.source_path});
    } else {
      // Read a little past the cut's end: the cut itself is exact.
      const std::string read = fixed(cut->to + 0.002, 3);
      input = cut->seek > 0 ? context.push_input({"-ss", fixed(cut->seek, 3), "-t", read, "-i",
                                                  source.source_path})
                            : context.push_input({"-t", read, "-i", source.source_path});
    }
    chains.push_back(source_chain(input, k, source, speed, audible.size() > 1, cut));
    (source.duck ? ducked : triggers).push_back(k);
  }

  // The limiter looks ahead by its attack (5 ms) and hands its sound on that much later
  // unless told to make up for it: every mix would lag its picture by 5 ms.
  const std::string tail = "alimiter=limit=" + shortest(0.95) +
                           ":latency=1,atrim=end=" + fixed(total, 3) +
                           ",apad=whole_dur=" + fixed(total, 3) + "[aout]";

  // Without a trigger there is nothing to duck against, so ducked sources are mixed as
  // they are, like sources that never asked for ducking.
  if (ducked.empty() || triggers.empty()) {
    if (audible.size() == 1) return chains[0] + ";[a0]" + tail;
    std::string labels;
    for (std::size_t k = 0; k < audible.size(); ++k) labels += source_label(k);
    return join(chains, ";") + ";" + labels + "amix=inputs=" + std::to_string(audible.size()) +
           kAmixOptions + "[amixraw];[amixraw]" + tail;
  }

  std::vector<std::string> ducking;
  std::string trigger_mix = source_label(triggers[0]);
  if (triggers.size() > 1) {
    std::string labels;
    for (std::size_t k : triggers) labels += source_label(k);
    ducking.push_back(labels + "amix=inputs=" + std::to_string(triggers.size()) + kAmixOptions +
                      "[trigsum]");
    trigger_mix = "[trigsum]";
  }
  std::string split = trigger_mix + "asplit=" + std::to_string(ducked.size() + 1) + "[trigmix]";
  for (std::size_t m = 0; m < ducked.size(); ++m) split += "[sc" + std::to_string(m) + "]";
  ducking.push_back(split);

  std::string final_labels = "[trigmix]";
  for (std::size_t m = 0; m < ducked.size(); ++m) {
    const std::size_t k = ducked[m];
    const std::string n = std::to_string(m);
    ducking.push_back(source_label(k) + "[sc" + n + "]" + compressor(*audible[k]->duck) +
                      "[ducked" + n + "]");
    final_labels += "[ducked" + n + "]";
  }
  return join(chains, ";") + ";" + join(ducking, ";") + ";" + final_labels +
         "amix=inputs=" + std::to_string(ducked.size() + 1) + kAmixOptions + "[amixraw];[amixraw]" +
         tail;
}

}  // namespace qv
