#include "export/export_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "export/graph_text.h"
#include "export/render_file.h"
#include "os/fs.h"
#include "os/unique_fd.h"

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
              ExportServices& services, Job& job)
      : segments_(plan.segments),
        ffmpeg_(std::move(ffmpeg)),
        held_pipe_(std::move(held_pipe)),
        services_(services),
        job_(job) {}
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
      job_.stop();
      thread_.join();
    }
    held_pipe_.reset();
    return failure_;
  }

 private:
  void run_all() {
    for (const auto& args : segments_) {
      if (job_.stopping()) return;
      auto spawned = services_.runner.spawn(ffmpeg_, args);
      if (!spawned) return end_export_with("ffmpeg failed to start: " + spawned.error());
      job_.adopt(spawned->child);
      StderrTail tail;
      auto end = read_to_end(
          *spawned, nullptr, [&](std::string& line) { tail.add(line); },
          StallWatch{services_.stall_limit});
      job_.release(spawned->child);
      if (!end) return end_export_with("export process error: " + end.error());
      if (end->stalled) {
        return end_export_with("export failed: " + no_progress_text(services_.stall_limit));
      }
      if (end->unfinished_output)
        return end_export_with("export failed: " + *end->unfinished_output);
      if (end->exit_code != 0) return end_export_with(tail.failure(end->exit_code));
    }
    // Every frame is in the pipe: the final run reads end of file once it has drained it.
    held_pipe_.reset();
  }

  // A run killed because the export was already ending is no failure of its own.
  void end_export_with(std::string text) {
    if (job_.stop()) failure_ = std::move(text);
  }

  const std::vector<std::vector<std::string>>& segments_;
  const std::filesystem::path ffmpeg_;
  UniqueFd held_pipe_;
  ExportServices& services_;
  Job& job_;
  std::optional<std::string> failure_;  // read once the thread has ended
  std::thread thread_;
};

}  // namespace

std::optional<ExportProgress> ProgressThrottle::on_line(std::string_view line) {
  auto reading = meter_.on_line(line);
  if (!reading) return std::nullopt;
  return ExportProgress{reading->percent, reading->out_time_sec, reading->total_sec};
}

namespace {

// The job's finish() tells whether cancel_export stopped it.
Result<ExportResult> run_plan(ExportPlan& plan, const std::string& output, ExportServices& services,
                              const std::shared_ptr<Job>& job) {
  // Declared first, so it goes last: once every run has ended and the pipe is closed.
  struct RemoveTempDir {
    ExportPlan& plan;
    ~RemoveTempDir() {
      if (plan.temp_dir) plan.temp_dir->remove();
    }
  } remove_temp_dir{plan};
  auto give_up = [&](std::string text) -> Result<ExportResult> {
    if (job->finish()) return ExportResult{"", true};
    return fail(std::move(text));
  };
  UniqueFd held_pipe;
  if (!plan.segments.empty()) {
    auto held = hold_pipe(plan.pipe_path);
    if (!held) return give_up("export failed: " + held.error());
    held_pipe = std::move(*held);
  }
  auto ffmpeg = services.runner.sidecar("ffmpeg");
  if (!ffmpeg) return give_up("ffmpeg sidecar unavailable: " + ffmpeg.error());
  // Whatever way the export ends short of success, its unfinished file goes.
  auto render_file = RenderFile::create(output, services.temp_parent);
  if (!render_file) return give_up(render_file.error());

  std::vector<std::string> args = plan.args;
  args.back() = render_file->path().string();
  auto spawned = services.runner.spawn(*ffmpeg, args);
  if (!spawned) return give_up("ffmpeg failed to start: " + spawned.error());
  job->adopt(spawned->child);

  SegmentRuns segments(plan, *ffmpeg, std::move(held_pipe), services, *job);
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
  job->release(spawned->child);
  const std::optional<std::string> segment_failure = segments.stop_and_wait();

  // The user reads the destination's name, not that of the file it was rendered into.
  auto named = [&](std::string text) {
    const std::string temp = render_file->path().string();
    for (std::size_t at; (at = text.find(temp)) != std::string::npos;) {
      text.replace(at, temp.size(), output);
    }
    return text;
  };
  const bool success = end && end->succeeded() && !segment_failure;
  const bool canceled = job->finish();
  if (canceled && !success) return ExportResult{"", true};
  if (!end) return fail("export process error: " + end.error());
  if (segment_failure) return fail(*segment_failure);
  if (end->stalled) return fail("export failed: " + no_progress_text(services.stall_limit));
  if (end->unfinished_output) return fail("export failed: " + named(*end->unfinished_output));
  if (!success) return fail(named(tail.failure(end->exit_code)));
  struct stat st {};
  if (::stat(render_file->path().c_str(), &st) != 0) {
    return fail("export finished but no output file was written");
  }
  if (st.st_size == 0) return fail("export produced an empty file");
  QV_TRY(render_file->move_into_place());
  return ExportResult{output, false};
}

}  // namespace

Result<ExportResult> export_render(const RenderManifest& manifest, ExportServices& services) {
  // Registered before the pre-flight, so that a cancel stops the probing too.
  auto job = services.jobs.begin(std::string(kExportJobKey));
  // The plan owns the temporary directory: whichever way this function is left, the
  // captions and pictures written for ffmpeg go with it.
  auto plan = plan_export(manifest, services.checks, services.fonts, services.temp_parent,
                          services.max_inputs, job.get());
  if (!plan || job->stopping()) {
    if (job->finish()) return ExportResult{"", true};
    if (!plan) return std::move(plan).take_error();
  }
  return run_plan(*plan, manifest.output.path, services, job);
}

Result<ExportResult> run_export_plan(ExportPlan& plan, const std::string& output,
                                     ExportServices& services) {
  return run_plan(plan, output, services, services.jobs.begin(std::string(kExportJobKey)));
}

Result<void> cancel_export(Jobs& jobs) {
  jobs.cancel(kExportJobKey);
  return {};
}

}  // namespace qv
