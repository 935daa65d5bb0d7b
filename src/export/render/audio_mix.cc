#include "export/render/audio_mix.h"

#include <algorithm>
#include <cmath>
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

std::string source_chain(std::uint32_t input, std::size_t position, const AudioSource& source,
                         double speed, bool mixed) {
  std::string chain = "[" + std::to_string(input) +
                      ":a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";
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
                       double total) {
  std::vector<std::string> chains;
  std::vector<std::size_t> triggers, ducked;
  for (std::size_t k = 0; k < audible.size(); ++k) {
    const AudioSource& source = *audible[k];
    const double speed = effective_speed(source.speed);
    const std::uint32_t input = context.push_input(
        {"-ss", fixed(clamp_non_negative(source.src_in_sec), 3), "-t",
         fixed(clamp_non_negative(source.dur_sec * speed), 3), "-i", source.source_path});
    chains.push_back(source_chain(input, k, source, speed, audible.size() > 1));
    (source.duck ? ducked : triggers).push_back(k);
  }

  const std::string tail = "alimiter=limit=" + shortest(0.95) + ",atrim=end=" + fixed(total, 3) +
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
