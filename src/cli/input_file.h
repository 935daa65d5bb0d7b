// The files named on the command line: a check that one can be read, made before a command
// is called so that the reason is the system's own, the same for what ffmpeg made of a
// media file, and the text of a file or of standard input.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace qv {

// Why the local file `path` cannot be opened for reading: the system's reason ("No such
// file or directory", "Permission denied", "Is a directory"), or "not a regular file". None
// when it can, and for an address ("http://..."), which the commands refuse in their own
// words.
std::optional<std::string> unreadable_reason(const std::string& path);

// "\"<path>\": <why>" for a media file that cannot be read, or none. The media commands
// take a missing file for one that holds nothing, which is no answer on the command line.
std::optional<std::string> unreadable_media(const std::string& path);

// probe_media's reply on `path`, refused in the same words when ffmpeg could not read the
// file (one cut short, or no media at all): its reply would pass for a file of nothing.
Result<std::string> listed_media(const std::string& path, Result<std::string> probe_reply);

// The whole text of the file `operand`, or of standard input for "-". The error says why,
// naming the file.
Result<std::string> read_input_text(const std::string& operand);

}  // namespace qv
