// The main timeline's graph text, a window of its frames at a time: the inputs that the
// pieces showing in the window read, each piece's chain under a label of its own, then the
// joins into "[vseq]". The pieces, and which of their frames a window shows, are planned in
// timeline.cc.
#include "export/render/timeline.h"

#include <algorithm>
#include <string_view>

#include "export/render/clip_filter.h"

namespace qv {
namespace {

// How far apart in the source two clips may be and still share an input: decoding that
// stretch costs less than seeking again and decoding up from a keyframe.
constexpr double kShareSpan = 2.0;
// Labels of clips cut from a shared input are numbered from here, clear of input numbers.
constexpr std::uint32_t kSharedLabels = 100000;

// A black stretch as a lavfi input; returns its input index.
std::uint32_t push_gap_input(BuilderContext& context, double duration, std::uint32_t width,
                             std::uint32_t height, std::uint32_t fps) {
  return context.push_input({"-f", "lavfi", "-t", fixed(clamp_non_negative(duration), 3), "-i",
                             "color=c=black:s=" + std::to_string(width) + "x" +
                                 std::to_string(height) + ":r=" + std::to_string(fps)});
}

std::string gap_chain(std::uint32_t input, char prefix, std::int64_t frames,
                      std::string_view suffix) {
  const std::string i = std::to_string(input);
  return "[" + i + ":v]format=yuv420p,setsar=1" + exact_frames(frames) + std::string(suffix) + "[" +
         std::string(1, prefix) + i + "]";
}

// ",tpad=..." cloning the first frame `head` times before and the last `tail` times after,
// in one filter: a second tpad in the chain would take the first one's end for its start.
std::string pads_insert(std::int64_t head, std::int64_t tail) {
  std::vector<std::string> options;
  if (head > 0) options.push_back("start_mode=clone:start=" + std::to_string(head));
  if (tail > 0) options.push_back("stop_mode=clone:stop=" + std::to_string(tail));
  return options.empty() ? "" : ",tpad=" + join(options, ":");
}

// What the parts' chains are written with, and the chains so far.
struct WindowChains {
  BuilderContext& context;
  const TimelinePlan& plan;
  std::uint32_t width, height;
  std::vector<std::string> chains{};

  // Of the parts' labels.
  char prefix() const { return plan.cross_fades ? 'n' : 'v'; }
  // After each part's chain. xfade works in 4:4:4 and a join hands its format on: every
  // piece of a timeline with cross-fades goes through it, so that a frame is the same
  // whichever window it is in.
  std::string_view joined_format() const { return plan.cross_fades ? ",format=yuv444p" : ""; }
};

// Clips that play forward through one source share one input of it.
class SharedInputs {
 public:
  SharedInputs(const TimelinePlan& plan, const std::vector<WindowPart>& parts)
      : group_(parts.size(), SIZE_MAX),
        members_(parts.size(), 0),
        input_(parts.size(), 0),
        taken_(parts.size(), 0) {
    for (std::size_t p = 0; p < parts.size(); ++p) {
      group_[p] = sharing_.add(plan.pieces[parts[p].k], p);
      if (group_[p] != SIZE_MAX) ++members_[group_[p]];
    }
  }

  bool shared(std::size_t p) const { return group_[p] != SIZE_MAX && members_[group_[p]] > 1; }

  // The label of part p's copy of its group's input, which the group's first part opens.
  std::string take(WindowChains& out, const std::vector<WindowPart>& parts, std::size_t p) {
    const std::size_t g = group_[p];
    if (g == p) {
      const TimelinePiece& lead = out.plan.pieces[parts[g].k];
      input_[g] = push_clip_input(out.context, lead.clip->source_path, false, false, out.plan.fps,
                                  lead.in_point, (sharing_.end_of(g) - lead.in_point) / lead.speed,
                                  lead.speed, parts[g].entry);
      // Fitted once before the split: each clip's own copy of a fitted frame would be a
      // frame buffer apiece that its link keeps until the run ends.
      std::string split = "[" + std::to_string(input_[g]) + ":v]" +
                          std::string(out.context.picture_fix(lead.clip->source_path)) +
                          fit(out.width, out.height) + ",split=" + std::to_string(members_[g]);
      for (std::size_t m = 0; m < members_[g]; ++m) {
        split += "[s" + std::to_string(input_[g]) + "_" + std::to_string(m) + "]";
      }
      out.chains.push_back(split);
    }
    return "[s" + std::to_string(input_[g]) + "_" + std::to_string(taken_[g]++) + "]";
  }

 private:
  InputSharing sharing_;
  std::vector<std::size_t> group_;    // the first part of each part's group
  std::vector<std::size_t> members_;  // by group
  std::vector<std::uint32_t> input_;  // by group
  std::vector<std::size_t> taken_;    // copies handed out, by group
};

// The chain of a black part; the number of its label.
std::string gap_part(WindowChains& out, const WindowPart& part) {
  const TimelinePiece& piece = out.plan.pieces[part.k];
  const std::uint32_t fps = out.plan.fps;
  const std::int64_t frames = part.to - part.from;
  const double seconds = frames == piece.frames ? piece.gap : static_cast<double>(frames) / fps;
  const std::uint32_t input = push_gap_input(out.context, seconds, out.width, out.height, fps);
  out.chains.push_back(gap_chain(input, out.prefix(), frames, out.joined_format()));
  return std::to_string(input);
}

// The chains of a clip's part; the number of its label.
std::string clip_part(WindowChains& out, SharedInputs& shared, const std::vector<WindowPart>& parts,
                      std::size_t p) {
  const WindowPart& part = parts[p];
  const TimelinePiece& piece = out.plan.pieces[part.k];
  const RenderSegment& clip = *piece.clip;
  const std::uint32_t fps = out.plan.fps;
  // Cuts never fall inside the held frames, so a part has its pads whole or not at all.
  const std::int64_t body_to =
      std::clamp<std::int64_t>(part.to - piece.head_pad, part.entry, piece.body);
  // A clip that reads past its source's known end may get no frame at all in a window.
  const double source_end =
      piece.in_point + (clip.frozen ? 2.0 / fps : clamp_non_negative(piece.duration * piece.speed));
  const bool may_yield_none =
      !clip.is_image && out.context.reads_past_end(clip.source_path, source_end);
  const std::string suffix = exact_frames(body_to - part.entry, may_yield_none) +
                             pads_insert(part.from == 0 ? piece.head_pad : 0,
                                         part.to == piece.frames ? piece.tail_pad : 0) +
                             std::string(out.joined_format());
  std::string source;
  std::uint32_t number = 0;
  if (shared.shared(p)) {
    source = shared.take(out, parts, p);
    // Labels need a number of their own: the input's is shared.
    number = kSharedLabels + static_cast<std::uint32_t>(part.k);
  } else {
    number = push_clip_input(out.context, clip.source_path, clip.is_image, clip.frozen, fps,
                             piece.in_point, piece.duration, piece.speed, part.entry);
  }
  ClipFilter filter = clip_filter_of(clip, number, piece.speed, piece.fade_in, piece.fade_out,
                                     out.width, out.height, fps, suffix, out.prefix());
  filter.duration = piece.duration;
  filter.in_point = piece.in_point;
  filter.entry = part.entry;
  filter.source = source;
  filter.fitted = !source.empty();
  filter.picture_fix = out.context.picture_fix(clip.source_path);
  build_clip_filter(filter, out.chains);
  return std::to_string(number);
}

// The joins of a timeline with cross-fades, one a pair, the last numbering the frames.
std::vector<std::string> fade_joins(const TimelinePlan& plan, const std::vector<WindowPart>& parts,
                                    const std::vector<std::string>& labels, FrameWindow window,
                                    const std::string& renumber, const std::string& frame_time) {
  std::vector<std::string> joins;
  std::string joined = labels[0];
  for (std::size_t p = 1; p < parts.size(); ++p) {
    const TimelinePiece& piece = plan.pieces[parts[p].k];
    const std::string out = "[x" + std::to_string(p) + "]";
    const std::string& label = labels[p];
    if (piece.fade.empty()) {
      // concat hands on its frames in microseconds while every piece runs in 1/fps, and a
      // later xfade refuses inputs whose time bases differ: bring the result back to 1/fps,
      // numbered afresh (concat cannot place what follows a stream of one frame).
      joins.push_back(joined + label + "concat=n=2:v=1:a=0," + renumber + out);
    } else {
      // A window never starts inside a fade: its offset counts from the window's start.
      joins.push_back(
          joined + label + "xfade=transition=" + piece.fade + ":duration=" + piece.fade_duration +
          ":offset=" + fixed(static_cast<double>(piece.fade_start - window.first) / plan.fps, 3) +
          out);
    }
    joined = out;
  }
  joins.push_back(joined + frame_time + "[vseq]");
  return joins;
}

}  // namespace

std::size_t InputSharing::add(const TimelinePiece& piece, std::size_t index) {
  const RenderSegment* clip = piece.clip;
  if (clip == nullptr || clip->is_image || clip->frozen) return SIZE_MAX;
  const double from = piece.in_point;
  const double to = from + clamp_non_negative(piece.duration * piece.speed);
  std::size_t group = index;
  auto it = latest_.find(clip->source_path);
  if (it != latest_.end() && from >= ends_[it->second] && from - ends_[it->second] <= kShareSpan) {
    group = it->second;
  } else {
    latest_[clip->source_path] = index;
  }
  ends_[group] = to;
  return group;
}

std::string emit_timeline(BuilderContext& context, const TimelinePlan& plan, FrameWindow window,
                          std::uint32_t width, std::uint32_t height) {
  const std::vector<WindowPart> parts = window_parts(plan, window);
  WindowChains out{context, plan, width, height};
  SharedInputs shared(plan, parts);
  std::vector<std::string> labels;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const bool gap = plan.pieces[parts[p].k].clip == nullptr;
    const std::string number = gap ? gap_part(out, parts[p]) : clip_part(out, shared, parts, p);
    labels.push_back("[" + std::string(1, out.prefix()) + number + "]");
  }

  // The frames numbered on the output's clock: layers, pictures and texts go by it.
  const std::string renumber = "settb=1/" + std::to_string(plan.fps) + ",setpts=N";
  const std::string frame_time =
      renumber + (window.first > 0 ? "+" + std::to_string(window.first) : "");
  if (plan.cross_fades) {
    return join(out.chains, ";") + ";" +
           join(fade_joins(plan, parts, labels, window, renumber, frame_time), ";");
  }
  // concat places each piece after the one before by its mean frame spacing, which a
  // piece of one frame does not have: number the frames afresh.
  std::string all;
  for (const std::string& label : labels) all += label;
  return join(out.chains, ";") + ";" + all + "concat=n=" + std::to_string(labels.size()) +
         ":v=1:a=0," + frame_time + "[vseq]";
}

Result<std::string> push_video(BuilderContext& context,
                               const std::vector<TimelineElement>& elements, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps) {
  const auto plan = QV_TRY(place_elements(elements, fps));
  return emit_timeline(context, plan, {0, timeline_frames(plan, 0, plan.pieces.size())}, width,
                       height);
}

Result<std::string> push_video_xfade(BuilderContext& context,
                                     const std::vector<const RenderSegment*>& sorted,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     double duration_sec) {
  const auto plan = QV_TRY(place_pieces(sorted, fps, duration_sec));
  return emit_timeline(context, plan, {0, timeline_frames(plan, 0, plan.pieces.size())}, width,
                       height);
}

}  // namespace qv
