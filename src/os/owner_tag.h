// Who made a temporary file or folder: "<pid>-<start>", the process id and the process's
// start time in clock ticks since boot. Temporary names carry it so that two processes never
// pick the same name, and so that a person looking at a leftover can tell whose it was. It
// says nothing about whether that process still runs (another PID namespace sees other
// processes under the same ids): the lease on the entry says that (os/lease.h).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// This process's tag.
const std::string& owner_tag();

// The tag at the front of `text`: two numbers joined by "-", followed by the end or a "-".
// Empty when `text` does not begin with one.
std::string_view leading_owner_tag(std::string_view text);

}  // namespace qv
