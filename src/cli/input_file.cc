/*
 * Checks the paths given to the verbs and reads text input whole, turning system errors into
 * messages. Media and text files go through the same check, which opens the path and looks at its
 * type without reading it. A probe's reply is examined afterwards, so that an error carried inside
 * it ends the verb like any other failure.
 */
#include "cli/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/parsed_json.h"
#include "ffmpeg/local_media.h"
#include "os/fs.h"
#include "os/unique_fd.h"

namespace qv {

// None means no objection: a regular file that opens, or an address, which is not opened here.
std::optional<std::string> unreadable_reason(const std::string& path) {
  if (looks_like_address(path)) return std::nullopt;
  if (!is_usable_path(path)) return std::string(std::strerror(ENOENT));
  // Non-blocking, so that a FIFO cannot hold us in open() until fstat tells it apart.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::string(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::string(std::strerror(errno));
  // Opening a directory read-only succeeds, so it is caught here, not by open().
  if (S_ISDIR(st.st_mode)) return std::string(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  return std::nullopt;
}

std::optional<std::string> unreadable_media(const std::string& path) {
  auto reason = unreadable_reason(path);
  if (!reason) return std::nullopt;
  return "\"" + path + "\": " + *reason;
}

// A reply can succeed and still hold an "error" field; that text becomes the failure, with the
// path in front.
Result<std::string> listed_media(const std::string& path, Result<std::string> probe_reply) {
  if (!probe_reply) return probe_reply;
  auto error = ParsedJson(*probe_reply).field<std::string>("error");
  if (error) return fail("\"" + path + "\": " + *error);
  return probe_reply;
}

namespace {

Result<std::string> read_standard_input() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read standard input: " + std::string(std::strerror(errno)));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each append, so memory use passes the limit by at most one 65536-byte buffer;
    // input of exactly the limit is accepted.
    if (text.size() > kMaxTextFileBytes) {
      return fail("standard input holds more than " + std::to_string(kMaxTextFileBytes >> 20) +
                  " MiB");
    }
  }
}

}  // namespace

Result<std::string> read_input_text(const std::string& operand) {
  if (operand == "-") return read_standard_input();
  const std::string name = "\"" + operand + "\"";
  if (auto reason = unreadable_reason(operand)) return fail(name + ": " + *reason);
  auto text = read_text_file(operand);
  if (!text) return fail("cannot read " + name + ": " + text.error());
  // Gone since the check above.
  if (!text->has_value()) return fail(name + ": " + std::strerror(ENOENT));
  return std::move(**text);
}

}  // namespace qv
