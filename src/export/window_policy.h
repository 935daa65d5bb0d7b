// How an export's time windows share the machine: how many run at once, how many inputs
// and clips each may open, and how many threads each run's encoder takes. Decided from
// what the machine offers (the CPUs this process may use and the memory free for it) and
// what the output costs, so that the runs together stay within a share of the memory
// whatever the number of cores. Pure: the facts are read beforehand (os/machine.h), so a
// plan for any machine can be made from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "export/manifest.h"

namespace qv {

// At most this many inputs of the main timeline in one run: one ffmpeg run opening every
// clip at once holds some 37 MB per 1080p input.
inline constexpr std::size_t kMaxOpenInputs = 16;
// At most this many timeline clips in one run, counting those that share an input: each
// finished clip keeps its last frame (some 3 MB at 1080p) until its run ends, in case its
// source ran short and the frame must be held.
inline constexpr std::size_t kMaxRunPieces = 48;
// Past this many threads libx264 gains little, and each of its frame threads holds
// pictures of its own.
inline constexpr std::size_t kMaxEncoderThreads = 16;

// How an edit is cut into time windows, each rendered by a run of its own.
struct WindowPolicy {
  std::size_t max_inputs = kMaxOpenInputs;  // of the main timeline in one window
  std::size_t max_pieces = kMaxRunPieces;   // clips and gaps shown in one window
  // How many windows run at once. With more than one, each decodes its inputs on one
  // thread: the windows use the cores, and a decoder's threads each hold frames.
  std::size_t runs = 1;
  // How long a window is, in frames; 0 lets the edit's length and `runs` decide.
  std::int64_t frames = 0;
  // The CPUs the runs share; each run's encoder takes its share of them as threads. 0
  // leaves every encoder to count for itself, as does a run alone on no more CPUs than it
  // sees: libx264 counts those the affinity mask allows, but not a cgroup's CPU quota.
  std::size_t cpus = 0;
  std::size_t cpus_seen = 0;  // how many CPUs an encoder counts for itself; 0: `cpus`
};

// What the machine offers an export, found out before it is planned.
struct MachineFacts {
  std::size_t cpus = 1;                // usable: the affinity mask's, within the cgroup's CPU quota
  std::size_t affinity_cpus = 0;       // the affinity mask's alone; 0: `cpus`
  std::uint64_t available_memory = 0;  // bytes, without swapping; 0 when unknown
};

// The share of the available memory the runs of an export may take between them; when the
// memory is unknown, it is taken to be kAssumedMemory.
inline constexpr double kMemoryShare = 0.5;
inline constexpr std::uint64_t kAssumedMemory = std::uint64_t{4} << 30;
// A run is worth starting beside the others only while each can still open this many
// inputs; alone, a run opens no fewer than kMinRunInputs however little memory there is.
inline constexpr std::size_t kInputsWorthARun = 4;
inline constexpr std::size_t kMinRunInputs = 2;

// About how many bytes one run holds at the most, for an output of this size opening
// `inputs` timeline inputs and showing `pieces` clips: ffmpeg itself, its encoder (some
// 170 MB for libx264 at 1080p), and each input's decoder and each clip's held frame.
double run_memory_estimate(const RenderOutputSpec& output, std::size_t inputs, std::size_t pieces);

// The policy for `output` on `machine`: as many runs as there are usable CPUs and as fit
// in the memory share each with kInputsWorthARun inputs, at least one; each run's inputs
// and clips as many as its part of the share holds, within kMaxOpenInputs and
// kMaxRunPieces; the CPUs shared among their encoders.
WindowPolicy window_policy(const MachineFacts& machine, const RenderOutputSpec& output);

// The threads of each encoder while `at_once` runs of `policy` go side by side: the CPUs
// shared among them, at least 1 and at most kMaxEncoderThreads. 0 when the encoder's own
// count is as good: the policy names no CPUs, or one run alone has all the CPUs it sees
// and no more than kMaxEncoderThreads of them.
std::size_t encoder_threads(const WindowPolicy& policy, std::size_t at_once);

}  // namespace qv
