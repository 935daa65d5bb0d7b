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
  auto end = read_to_end(
      *spawned,
      [&](std::string& line) {
        if (auto progress = throttle.on_line(line); progress && services.on_progress) {
          services.on_progress(*progress);
        }
      },
      [&](std::string& line) {
        tail.push_back(std::move(line));
        if (tail.size() > kStderrTailLines) tail.pop_front();
      },
      StallWatch{services.stall_limit});
  if (!end) {
    finish_in_state(services.state, child);
    return fail("export process error: " + end.error());
  }
  plan->temp_dir->remove();

  const bool canceled = finish_in_state(services.state, child);
  const bool success = end->exit_code == 0;
  const std::string& output = manifest.output.path;
  if ((canceled || end->stalled) && !success) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    if (canceled) return ExportResult{"", true};
    return fail("export failed: " + no_progress_text(services.stall_limit));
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
              (end->exit_code ? std::to_string(*end->exit_code) : std::string("unknown")));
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
