// Libraries that print on standard error themselves, with no hook to take their messages
// (fontconfig reporting a broken configuration), kept off the process's own standard error:
// `qv` promises scripts one JSON object a line there, and a person a readable warning.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Runs `body` with standard error (descriptor 2, process-wide) going to a memory file, then
// puts it back. The lines written meanwhile for which `ours` is true are returned; the
// others, which another thread may have written at the same moment, are written to standard
// error after all, in order. One capture runs at a time. When standard error cannot be
// moved, `body` runs with it as it is and nothing is returned.
std::vector<std::string> capture_stderr_lines(const std::function<void()>& body,
                                              const std::function<bool(std::string_view)>& ours);

}  // namespace qv
