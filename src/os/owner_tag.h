// Who made a temporary file or folder: "<pid>-<start>", the process id and the process's
// start time in clock ticks since boot. Temporary names carry it so that a later start can
// tell the leftovers of a process that died (kill -9, a crash, a power cut) from the files
// of one still running; the start time tells a process id that has been reused apart.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// This process's tag.
const std::string& owner_tag();

// The tag at the front of `text`: two numbers joined by "-", followed by the end or a "-".
// Empty when `text` does not begin with one.
std::string_view leading_owner_tag(std::string_view text);

// False only when the tagged process is certainly gone: no process has its id, or the one
// that has it started at another time. Anything unsure (a malformed tag, no /proc) counts
// as alive, since removing a running job's files is the worse mistake.
bool owner_alive(std::string_view tag);

}  // namespace qv
