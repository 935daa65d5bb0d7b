#include "export/export_job.h"

#include <sys/stat.h>

#include <cmath>
#include <deque>
#include <limits>

#include "export/graph_text.h"
#include "export/overlays.h"
#include "fs.h"

namespace qv {
namespace {

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

std::string_view trim_ascii(std::string_view text) {
  const char* spaces = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(spaces);
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(spaces);
  return text.substr(begin, end - begin + 1);
}

// "HH:MM:SS.micro" in microseconds.
std::optional<std::int64_t> parse_clock(std::string_view text) {
  std::size_t dot = text.find('.');
  std::string_view clock = text.substr(0, dot);
  std::string fraction = dot == std::string_view::npos ? "0" : std::string(text.substr(dot + 1));
  std::int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t colon = clock.find(':');
    if (i < 2 && colon == std::string_view::npos) return std::nullopt;
    auto part = parse_i64(clock.substr(0, colon));
    if (!part) return std::nullopt;
    parts[i] = *part;
    clock = colon == std::string_view::npos ? std::string_view() : clock.substr(colon + 1);
  }
  if (fraction.size() < 6) fraction.append(6 - fraction.size(), '0');
  auto micros = parse_i64(std::string_view(fraction).substr(0, 6));
  if (!micros) return std::nullopt;
  auto hours = checked_mul(parts[0], 3600000000);
  auto minutes = checked_mul(parts[1], 60000000);
  auto seconds = checked_mul(parts[2], 1000000);
  if (!hours || !minutes || !seconds) return std::nullopt;
  auto total = checked_add(*hours, *minutes);
  if (total) total = checked_add(*total, *seconds);
  if (total) total = checked_add(*total, *micros);
  return total;
}

std::string join_tail(const std::deque<std::string>& tail) {
  std::string text;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i > 0) text += '\n';
    text += tail[i];
  }
  return text;
}

// Clears the shared state if it still holds `child`, and tells whether cancel_export
// stopped `child`. Overlapping exports each look after their own child only.
bool finish_in_state(ExportProc& state, const ChildHandle& child) {
  std::lock_guard lock(state.mutex);
  if (state.inner.child == child) state.inner.child = nullptr;
  bool canceled = state.inner.canceled && state.inner.canceled_child == child;
  if (canceled) {
    state.inner.canceled = false;
    state.inner.canceled_child = nullptr;
  }
  return canceled;
}

}  // namespace

std::optional<std::int64_t> parse_out_time_us(std::string_view line) {
  line = trim_ascii(line);
  if (line.starts_with("out_time_us=")) return parse_i64(trim_ascii(line.substr(12)));
  if (line.starts_with("out_time=")) return parse_clock(trim_ascii(line.substr(9)));
  return std::nullopt;
}

std::optional<ExportProgress> ProgressThrottle::on_line(std::string_view line) {
  auto micros = parse_out_time_us(line);
  if (!micros) return std::nullopt;
  ExportProgress progress;
  progress.out_time_sec = std::max(static_cast<double>(*micros) / 1000000.0, 0.0);
  progress.total_sec = total_sec_;
  if (total_sec_ > 0) {
    progress.percent = std::min(progress.out_time_sec / total_sec_ * 100.0, 100.0);
    if (std::fabs(progress.percent - last_percent_) < 0.5) return std::nullopt;
  } else {
    progress.percent = -1;
  }
  last_percent_ = progress.percent;
  return progress;
}

Result<ExportResult> export_render(const RenderManifest& manifest, ExportServices& services) {
  // The plan owns the temporary directory: whichever way this function is left, the
  // captions and pictures written for ffmpeg go with it.
  auto plan = plan_export(manifest, services.checks, services.fonts);
  if (!plan) return std::move(plan).take_error();

  auto ffmpeg = services.runner.sidecar("ffmpeg");
  if (!ffmpeg) return fail("ffmpeg sidecar unavailable: " + ffmpeg.error());
  auto spawned = services.runner.spawn(*ffmpeg, plan->args);
  if (!spawned) return fail("ffmpeg failed to start: " + spawned.error());
  const ChildHandle child = spawned->child;
  {
    std::lock_guard lock(services.state.mutex);
    services.state.inner.child = child;
  }

  ProgressThrottle throttle(plan->total_sec);
  std::deque<std::string> tail;
  auto exit_code = read_to_end(
      *spawned,
      [&](std::string& line) {
        if (auto progress = throttle.on_line(line); progress && services.on_progress) {
          services.on_progress(*progress);
        }
      },
      [&](std::string& line) {
        tail.push_back(std::move(line));
        if (tail.size() > kStderrTailLines) tail.pop_front();
      });
  if (!exit_code) {
    finish_in_state(services.state, child);
    return fail("export process error: " + exit_code.error());
  }
  plan->temp_dir->remove();

  const bool canceled = finish_in_state(services.state, child);
  const bool success = *exit_code == 0;
  const std::string& output = manifest.output.path;
  if (canceled && !success) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    return ExportResult{"", true};
  }
  if (success) {
    struct stat st {};
    if (!is_usable_path(output) || ::stat(output.c_str(), &st) != 0) {
      return fail("export finished but no output file was written");
    }
    if (st.st_size == 0) return fail("export produced an empty file");
    return ExportResult{output, false};
  }
  std::string text = tail_chars(join_tail(tail), kErrorTailChars);
  if (!trim_whitespace(text).empty()) return fail("export failed: " + text);
  return fail("export failed: ffmpeg exited with code " +
              (*exit_code ? std::to_string(**exit_code) : std::string("unknown")));
}

Result<void> cancel_export(ExportProc& state) {
  std::lock_guard lock(state.mutex);
  if (ChildHandle child = std::move(state.inner.child)) {
    state.inner.child = nullptr;
    state.inner.canceled = true;
    state.inner.canceled_child = child;
    child->kill();
  }
  return {};
}

}  // namespace qv
