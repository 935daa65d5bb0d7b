#include "export/window_policy.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kArea1080p = 1920.0 * 1080.0;
// One ffmpeg run before it opens anything: the program, its libraries, the filter graph.
constexpr double kRunBase = 40 * kMiB;
// Measured at 1080p; a picture's memory grows with its area.
constexpr double kEncoderAt1080p = 170 * kMiB;
constexpr double kInputAt1080p = 50 * kMiB;
constexpr double kPieceAt1080p = 3 * kMiB;
// The clips a run may show for each input it opens: clips that play forward through one
// source share its input.
constexpr std::size_t kPiecesPerInput = kMaxRunPieces / kMaxOpenInputs;

std::size_t pieces_for(std::size_t inputs) {
  return std::min(inputs * kPiecesPerInput, kMaxRunPieces);
}

// `value` rounded down into [low, high]; a value past either end (or NaN) is that end.
std::size_t floor_within(double value, std::size_t low, std::size_t high) {
  if (!(value > static_cast<double>(low))) return low;
  if (value >= static_cast<double>(high)) return high;
  return static_cast<std::size_t>(value);
}

}  // namespace

double run_memory_estimate(const RenderOutputSpec& output, std::size_t inputs, std::size_t pieces) {
  const double scale = static_cast<double>(output.width) * output.height / kArea1080p;
  // A decoder holds pictures of its source's size, not the output's: a small output is
  // still often cut from 1080p sources.
  return kRunBase + kEncoderAt1080p * scale +
         static_cast<double>(inputs) * kInputAt1080p * std::max(scale, 1.0) +
         static_cast<double>(pieces) * kPieceAt1080p * scale;
}

WindowPolicy window_policy(const MachineFacts& machine, const RenderOutputSpec& output) {
  const std::uint64_t memory =
      machine.available_memory > 0 ? machine.available_memory : kAssumedMemory;
  const double budget = static_cast<double>(memory) * kMemoryShare;
  const std::size_t cpus = std::max<std::size_t>(machine.cpus, 1);
  const double worth = run_memory_estimate(output, kInputsWorthARun, pieces_for(kInputsWorthARun));
  const std::size_t runs = floor_within(budget / worth, 1, cpus);
  // Each run's part of the share, in whole inputs with their clips, after what a run costs
  // whatever it opens.
  const double fixed = run_memory_estimate(output, 0, 0);
  const double per_input = run_memory_estimate(output, 1, kPiecesPerInput) - fixed;
  const double room = (budget / static_cast<double>(runs) - fixed) / per_input;
  const std::size_t inputs = floor_within(room, kMinRunInputs, kMaxOpenInputs);
  return {.max_inputs = inputs,
          .max_pieces = pieces_for(inputs),
          .runs = runs,
          .cpus = cpus,
          .cpus_seen = machine.affinity_cpus > 0 ? machine.affinity_cpus : cpus};
}

std::size_t encoder_threads(const WindowPolicy& policy, std::size_t at_once) {
  if (policy.cpus == 0) return 0;
  at_once = std::max<std::size_t>(at_once, 1);
  const std::size_t seen = policy.cpus_seen > 0 ? policy.cpus_seen : policy.cpus;
  if (at_once == 1 && seen <= policy.cpus && seen <= kMaxEncoderThreads) return 0;
  return std::clamp<std::size_t>(policy.cpus / at_once, 1, kMaxEncoderThreads);
}

}  // namespace qv
