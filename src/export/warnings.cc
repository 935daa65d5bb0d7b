/*
 * Goes through a render manifest and collects a message, with the value's JSON path, for values
 * the renderer would replace, shorten or never show. value_warnings hands one collector to the
 * helpers, so the order of its calls is the order of the result. Names are checked against the
 * vocabulary tables, with nearest_name adding a suggestion, while clip starts and cross-fade
 * lengths are compared with what plan_timeline makes of them. The manifest itself is only read.
 */
#include "export/warnings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>

#include "export/graph_text.h"
#include "export/render/timeline.h"
#include "export/text_overlay.h"
#include "export/vocabulary.h"

namespace qv {
namespace {

using vocabulary::Vocabulary;

std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string seconds(double value) { return shortest(value) + " s"; }

class Warnings {
 public:
  void add(std::string path, std::string message) {
    list_.push_back({std::move(path), std::move(message)});
  }
  // A name `v` does not know; "" is no name where the vocabulary falls back to none.
  void name(const std::string& path, const Vocabulary& v, const std::string& given) {
    // An empty name passes only where the fallback is empty too: "" as a colour look is silent,
    // but "" as an easing is reported, since "linear" takes its place.
    if (vocabulary::knows(v, given) || (given.empty() && v.fallback.empty())) return;
    std::string message =
        "unknown " + std::string(v.what) + " " + q(given) + ": " + std::string(v.instead);
    // The transition "fad" ends up as: unknown transition "fad": drawn as "fade"; did you mean
    // "fade"?
    if (auto near = nearest_name(given, v.names)) message += "; did you mean " + q(*near) + "?";
    add(path, std::move(message));
  }
  // Moves the list out, so it is called last, once everything has been added.
  std::vector<ManifestWarning> take() { return std::move(list_); }

 private:
  std::vector<ManifestWarning> list_;
};

// Shown or heard from `at` on: starting at or after the end of the edit, never.
void past_the_end(Warnings& out, const std::string& path, double at, double duration,
                  std::string_view what) {
  // Without a positive duration there is no end to compare with, and nothing is reported.
  if (duration > 0 && at >= duration) {
    out.add(path + ".atSec", "starts at " + seconds(at) + ", at or after the end of the edit (" +
                                 seconds(duration) + "): never " + std::string(what));
  }
}

void transform(Warnings& out, const std::string& path, const RenderTransform& tf) {
  if (tf.anim) out.name(path + ".anim.easing", vocabulary::kEasing, tf.anim->easing);
}

// What clips and layers have in common.
void segment(Warnings& out, const std::string& path, const RenderSegment& clip) {
  if (clip.transform) transform(out, path + ".transform", *clip.transform);
  out.name(path + ".colorLook", vocabulary::kColorLook, clip.color_look);
  for (std::size_t c = 0; c < clip.censors.size(); ++c) {
    out.name(path + ".censors[" + std::to_string(c) + "].kind", vocabulary::kCensorKind,
             clip.censors[c].kind);
  }
  // Written as a negation so that NaN, which fails every such comparison, is reported along with
  // zero and negative speeds.
  if (!(clip.speed > 0)) {
    out.add(path + ".speed", "speed " + shortest(clip.speed) + " cannot play: played at 1");
  }
}

// What the timeline's planning does to the clips it is given: clips too short for a frame
// left out, clips pushed later by the one before, cross-fades held to what their clips give.
void timeline(Warnings& out, const RenderManifest& m) {
  auto plan = plan_timeline(m);
  // The messages below divide by the frame rate, so a rate of 0 must not get past here.
  if (!plan || m.output.fps == 0) return;  // the export says why
  const std::uint32_t fps = m.output.fps;
  const std::vector<std::int64_t> begins = piece_begins(*plan);
  // A clip that no piece shows keeps its null, which is how the loop over the sorted clips knows
  // it was left out.
  std::vector<const TimelinePiece*> piece_of(m.video.size(), nullptr);
  std::vector<std::int64_t> begin_of(m.video.size(), 0);
  for (std::size_t k = 0; k < plan->pieces.size(); ++k) {
    const TimelinePiece& piece = plan->pieces[k];
    if (piece.clip == nullptr) continue;
    // The pieces point into m.video itself, so the distance from its first element is the clip's
    // index in the manifest, as the paths need it.
    const auto i = static_cast<std::size_t>(piece.clip - m.video.data());
    piece_of[i] = &piece;
    // The clip's own start comes after the padding at the head of its piece: a piece beginning at
    // frame 40 with a head_pad of 5 gives 45.
    begin_of[i] = add_sat(begins[k], piece.head_pad);
  }
  // The clip that comes before each clip on the timeline, for its cross-fade.
  const std::vector<const RenderSegment*> sorted = sort_by_start(m.video);
  for (std::size_t s = 0; s < sorted.size(); ++s) {
    const RenderSegment& clip = *sorted[s];
    const auto i = static_cast<std::size_t>(&clip - m.video.data());
    const std::string path = "video[" + std::to_string(i) + "]";
    const TimelinePiece* piece = piece_of[i];
    const bool after_end = m.duration_sec > 0 && clip.at_sec >= m.duration_sec;
    if (piece == nullptr) {
      if (!after_end) {
        out.add(path + ".durSec", seconds(clip.dur_sec) + " is shorter than a frame at " +
                                      std::to_string(fps) + " fps: never shown");
      }
      continue;
    }
    if (after_end) continue;  // said once, by past_the_end
    // Compared in whole frames, as the plan counts. At 30 fps a clip asked for at 1 s has frame
    // 30; if it begins at frame 45, it is reported as shown from 1.5 s.
    const std::int64_t asked = frame_at(clamp_non_negative(clip.at_sec), fps);
    if (begin_of[i] > asked) {
      out.add(path + ".atSec", "starts at " + seconds(clip.at_sec) +
                                   " while the clip before still plays: shown from " +
                                   seconds(static_cast<double>(begin_of[i]) / fps));
    }
    // Last by start time, which need not be last in the manifest's array.
    if (clip.xfade_to_next && s + 1 == sorted.size()) {
      out.add(path + ".xfadeToNext", "the last clip has nothing to cross-fade into: no fade");
    }
  }
  for (std::size_t k = 1; k < plan->pieces.size(); ++k) {
    const TimelinePiece& piece = plan->pieces[k];
    const RenderSegment* before = plan->pieces[k - 1].clip;
    // A fade is kept on the piece it leads into, but its length is asked for by the clip before.
    // Plain cuts and pieces that follow a gap have no such pair to compare.
    if (piece.fade.empty() || before == nullptr || !before->xfade_to_next) continue;
    const double asked = before->xfade_to_next->duration_sec;
    // The planned duration is compared as formatted text, so the one asked for is clamped and
    // formatted alike; a difference lost in that rounding is not reported.
    if (fixed(clamp_non_negative(asked), 3) == piece.fade_duration) continue;
    out.add("video[" + std::to_string(before - m.video.data()) + "].xfadeToNext.durationSec",
            "a cross-fade of " + seconds(asked) + " is longer than its clips allow: " +
                seconds(static_cast<double>(piece.overlap) / fps) + " instead");
  }
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view given,
                                        std::span<const std::string_view> names) {
  // Compared without case, hyphens, underscores and spaces: "bebas-neue" is "bebasNeue".
  auto plain = [](std::string_view text) {
    std::string out;
    // Read as unsigned because std::tolower is undefined for negative values other than EOF, which
    // bytes beyond ASCII could give.
    for (unsigned char c : text) {
      if (c != '-' && c != '_' && c != ' ') out += static_cast<char>(std::tolower(c));
    }
    return out;
  };
  // Edits apart, a swap of two neighbours counting one ("wram" is one from "warm").
  auto distance = [](const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b, so
    // the last cell holds the answer.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // For "wram" and "warm" this holds at i = 3, j = 3: the cell becomes d[1][1] + 1 = 1,
        // where two replacements would give 2.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  // Long texts are not compared: a name is short, and the work grows with the square.
  if (given.size() > 64) return std::nullopt;
  const std::string wanted = plain(given);
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (std::string_view name : names) {
    // At most 2 edits pass, and at most one for each three characters given: "wram" may differ by
    // one, a two-letter name by none. An empty text therefore never gets a suggestion.
    const std::size_t d = distance(wanted, plain(name));
    // Close enough to be a slip, not another word.
    if (d > 2 || d * 3 > wanted.size()) continue;
    // Strictly less, so of two equally near names the one listed first wins.
    if (!best || d < best_distance) {
      best = std::string(name);
      best_distance = d;
    }
  }
  return best;
}

std::vector<ManifestWarning> value_warnings(const RenderManifest& m) {
  Warnings out;
  const double end = m.duration_sec;
  for (std::size_t i = 0; i < m.video.size(); ++i) {
    const RenderSegment& clip = m.video[i];
    const std::string path = "video[" + std::to_string(i) + "]";
    past_the_end(out, path, clip.at_sec, end, "shown");
    if (clip.xfade_to_next) {
      out.name(path + ".xfadeToNext.type", vocabulary::kTransition, clip.xfade_to_next->type);
    }
    segment(out, path, clip);
  }
  // Runs after the loop above, which has already reported the clips starting past the end; the
  // planning check passes over those in silence.
  timeline(out, m);
  for (std::size_t i = 0; i < m.video_layers.size(); ++i) {
    const std::string path = "videoLayers[" + std::to_string(i) + "]";
    past_the_end(out, path, m.video_layers[i].at_sec, end, "shown");
    segment(out, path, m.video_layers[i]);
  }
  for (std::size_t i = 0; i < m.audio.size(); ++i) {
    past_the_end(out, "audio[" + std::to_string(i) + "]", m.audio[i].at_sec, end, "heard");
  }
  for (std::size_t i = 0; i < m.overlays.size(); ++i) {
    const Overlay& o = m.overlays[i];
    const std::string path = "overlays[" + std::to_string(i) + "]";
    past_the_end(out, path, o.at_sec, end, "shown");
    out.name(path + ".fontId", vocabulary::kFontId, o.font_id);
    out.name(path + ".entrance", vocabulary::kEntrance, o.entrance);
    // An empty direction has to be kept from the check, which would report it because this
    // vocabulary's fallback, "left", is not empty.
    if (!o.entrance_dir.empty()) {
      out.name(path + ".entranceDir", vocabulary::kEntranceDir, o.entrance_dir);
    }
    // White written as "#FFFFFF" comes back as "0xFFFFFF", so the plain word marks only the
    // fallback.
    if (font_color(o.color) == "white") {  // as drawtext is given it
      out.add(path + ".color", q(o.color) + " is not a colour \"#RRGGBB\": drawn in white");
    }
  }
  for (std::size_t i = 0; i < m.overlay_elements.size(); ++i) {
    const std::string path = "overlayElements[" + std::to_string(i) + "]";
    past_the_end(out, path, m.overlay_elements[i].at_sec, end, "shown");
    transform(out, path + ".transform", m.overlay_elements[i].transform);
  }
  return out.take();
}

}  // namespace qv
