// The two pieces of state shared between commands: the running export's ffmpeg runs and the
// running proxy builds. Each is guarded by its one mutex, held only for short updates,
// never while waiting on a process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ffmpeg/runner.h"

namespace qv {

// The children of one export: its final run and, for a timeline rendered in segments, the
// segment run under way. Guarded by ExportProc::mutex.
struct ExportChildren {
  std::vector<ChildHandle> running;  // started and not yet ended
  // The export is ending (a run failed, or cancel_export): every child has been killed
  // and none may start any more.
  bool stopping = false;
  bool canceled = false;  // cancel_export stopped it

  void stop() {
    stopping = true;
    for (const ChildHandle& child : running) child->kill();
  }
};

struct ExportProcInner {
  // The export cancel_export stops, or null when none runs. With overlapping exports this
  // is the latest; each export keeps its own ExportChildren, so only that export reports
  // its cancellation.
  std::shared_ptr<ExportChildren> current;
};

struct ExportProc {
  std::mutex mutex;
  ExportProcInner inner;
};

struct ProxyProcsInner {
  std::map<std::string, ChildHandle> children;  // running builds by proxy key
  // The builds cancel_proxy stopped and that have not ended yet, by key. Marks belong to
  // one build each, so a newer build of the same key neither takes nor loses them.
  std::multimap<std::string, ChildHandle> canceled;
};

struct ProxyProcs {
  std::mutex mutex;
  ProxyProcsInner inner;
};

}  // namespace qv
