// The two pieces of state shared between commands: the running export's ffmpeg and the
// running proxy builds. Each is guarded by its one mutex, held only for short updates,
// never while waiting on a process.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "sidecar/runner.h"

namespace qv {

struct ExportProcInner {
  ChildHandle child;  // the export's ffmpeg, or null when none runs
  bool canceled = false;
  // The child cancel_export stopped: with overlapping exports, only its own export may
  // report (and consume) the cancellation.
  ChildHandle canceled_child;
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
