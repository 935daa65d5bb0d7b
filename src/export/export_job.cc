#include "export/export_job.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include "export/graph_text.h"
#include "export/overlays.h"
#include "fs.h"
#include "unique_fd.h"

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

// The last lines of a run's standard error.
struct StderrTail {
  std::deque<std::string> lines;

  void add(std::string& line) {
    lines.push_back(std::move(line));
    if (lines.size() > kStderrTailLines) lines.pop_front();
  }

  // What a run that ended with `exit_code` (none: a signal) failed with.
  std::string failure(std::optional<int> exit_code) const {
    std::string text = tail_chars(join_tail(lines), kErrorTailChars);
    if (!trim_whitespace(text).empty()) return "export failed: " + text;
    return "export failed: ffmpeg exited with code " +
           (exit_code ? std::to_string(*exit_code) : std::string("unknown"));
  }
};

// Makes `child`, just started, one of the export's children. An export that is already
// ending gets it killed at once rather than left running.
void adopt(ExportProc& state, ExportChildren& mine, const ChildHandle& child) {
  std::lock_guard lock(state.mutex);
  mine.running.push_back(child);
  if (mine.stopping) child->kill();
}

void forget(ExportProc& state, ExportChildren& mine, const ChildHandle& child) {
  std::lock_guard lock(state.mutex);
  std::erase(mine.running, child);
}

void stop(ExportProc& state, ExportChildren& mine) {
  std::lock_guard lock(state.mutex);
  mine.stop();
}

// Unregisters the export if it is still the current one, and tells whether cancel_export
// stopped it.
bool finish_in_state(ExportProc& state, const std::shared_ptr<ExportChildren>& mine) {
  std::lock_guard lock(state.mutex);
  if (state.inner.current == mine) state.inner.current = nullptr;
  return mine->canceled;
}

// Opens the frame pipe both ways and holds it: with a reader and a writer always there,
// neither the final run's open nor a segment's blocks, and the final run sees no end of
// file between two segments, only once this is closed and the pipe drained.
Result<UniqueFd> hold_pipe(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open the frame pipe: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return fail("cannot open the frame pipe: " + path.string() + " is not a named pipe");
  }
  return fd;
}

// Runs the segments one after another on a thread of its own. A segment that fails ends
// the whole export: its text is kept and every other run stopped. Whichever way the export
// is left, the segments are stopped and the thread joined before the pipe goes.
class SegmentRuns {
 public:
  SegmentRuns(const ExportPlan& plan, std::filesystem::path ffmpeg, UniqueFd held_pipe,
              ExportServices& services, std::shared_ptr<ExportChildren> mine)
      : segments_(plan.segments),
        ffmpeg_(std::move(ffmpeg)),
        held_pipe_(std::move(held_pipe)),
        services_(services),
        mine_(std::move(mine)) {}
  SegmentRuns(const SegmentRuns&) = delete;
  SegmentRuns& operator=(const SegmentRuns&) = delete;
  ~SegmentRuns() { stop_and_wait(); }

  void start() {
    if (segments_.empty()) return;
    try {
      thread_ = std::thread([this] { run_all(); });
    } catch (const std::system_error& error) {
      end_export_with(std::string("export process error: ") + error.what());
    }
  }

  // Stops the segment under way and those still to come; then the failure that ended the
  // export, if a segment did.
  const std::optional<std::string>& stop_and_wait() {
    if (thread_.joinable()) {
      stop(services_.state, *mine_);
      thread_.join();
    }
    held_pipe_.reset();
    return failure_;
  }

 private:
  void run_all() {
    for (const auto& args : segments_) {
      {
        std::lock_guard lock(services_.state.mutex);
        if (mine_->stopping) return;
      }
      auto spawned = services_.runner.spawn(ffmpeg_, args);
      if (!spawned) return end_export_with("ffmpeg failed to start: " + spawned.error());
      adopt(services_.state, *mine_, spawned->child);
      StderrTail tail;
      auto end = read_to_end(*spawned, nullptr, [&](std::string& line) { tail.add(line); },
                             StallWatch{services_.stall_limit});
      forget(services_.state, *mine_, spawned->child);
      if (!end) return end_export_with("export process error: " + end.error());
      if (end->stalled) {
        return end_export_with("export failed: " + no_progress_text(services_.stall_limit));
      }
      if (end->exit_code != 0) return end_export_with(tail.failure(end->exit_code));
    }
    // Every frame is in the pipe: the final run reads end of file once it has drained it.
    held_pipe_.reset();
  }

  // A run killed because the export was already ending is no failure of its own.
  void end_export_with(std::string text) {
    std::lock_guard lock(services_.state.mutex);
    if (mine_->stopping) return;
    failure_ = std::move(text);
    mine_->stop();
  }

  const std::vector<std::vector<std::string>>& segments_;
  const std::filesystem::path ffmpeg_;
  UniqueFd held_pipe_;
  ExportServices& services_;
  const std::shared_ptr<ExportChildren> mine_;
  std::optional<std::string> failure_;  // read once the thread has ended
  std::thread thread_;
};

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
  auto plan = plan_export(manifest, services.checks, services.fonts, services.temp_parent,
                          services.max_inputs);
  if (!plan) return std::move(plan).take_error();
  return run_export_plan(*plan, manifest.output.path, services);
}

Result<ExportResult> run_export_plan(ExportPlan& plan, const std::string& output,
                                     ExportServices& services) {
  // Declared first, so it goes last: once every run has ended and the pipe is closed.
  struct RemoveTempDir {
    ExportPlan& plan;
    ~RemoveTempDir() {
      if (plan.temp_dir) plan.temp_dir->remove();
    }
  } remove_temp_dir{plan};
  UniqueFd held_pipe;
  if (!plan.segments.empty()) {
    auto held = hold_pipe(plan.pipe_path);
    if (!held) return fail("export failed: " + held.error());
    held_pipe = std::move(*held);
  }
  auto ffmpeg = services.runner.sidecar("ffmpeg");
  if (!ffmpeg) return fail("ffmpeg sidecar unavailable: " + ffmpeg.error());

  auto mine = std::make_shared<ExportChildren>();
  {
    std::lock_guard lock(services.state.mutex);
    services.state.inner.current = mine;
  }
  auto spawned = services.runner.spawn(*ffmpeg, plan.args);
  if (!spawned) {
    finish_in_state(services.state, mine);
    return fail("ffmpeg failed to start: " + spawned.error());
  }
  adopt(services.state, *mine, spawned->child);

  SegmentRuns segments(plan, *ffmpeg, std::move(held_pipe), services, mine);
  segments.start();
  ProgressThrottle throttle(plan.total_sec);
  StderrTail tail;
  auto end = read_to_end(
      *spawned,
      [&](std::string& line) {
        if (auto progress = throttle.on_line(line); progress && services.on_progress) {
          services.on_progress(*progress);
        }
      },
      [&](std::string& line) { tail.add(line); }, StallWatch{services.stall_limit});
  const std::optional<std::string> segment_failure = segments.stop_and_wait();

  const bool canceled = finish_in_state(services.state, mine);
  const bool success = end && end->exit_code == 0 && !segment_failure;
  if (!success) {
    // Whatever the final run wrote is an unplayable fragment.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
  }
  if (canceled && !success) return ExportResult{"", true};
  if (!end) return fail("export process error: " + end.error());
  if (segment_failure) return fail(*segment_failure);
  if (end->stalled) return fail("export failed: " + no_progress_text(services.stall_limit));
  if (success) {
    struct stat st {};
    if (!is_usable_path(output) || ::stat(output.c_str(), &st) != 0) {
      return fail("export finished but no output file was written");
    }
    if (st.st_size == 0) return fail("export produced an empty file");
    return ExportResult{output, false};
  }
  return fail(tail.failure(end->exit_code));
}

Result<void> cancel_export(ExportProc& state) {
  std::lock_guard lock(state.mutex);
  if (std::shared_ptr<ExportChildren> current = std::move(state.inner.current)) {
    state.inner.current = nullptr;
    current->canceled = true;
    current->stop();
  }
  return {};
}

}  // namespace qv
