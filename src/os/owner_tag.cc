/*
 * Builds the process's tag from its pid and the start time that /proc reports for it, and
 * recognises such a tag at the front of a name. The tag is made once and then handed out by
 * reference. Writing and recognising share one form, digits, a dash, digits, so a change to either
 * side must be made to the other too.
 */
#include "os/owner_tag.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

namespace qv {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

enum class Lookup { found, gone, unknown };

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat).
Lookup start_time(std::uint64_t pid, std::uint64_t& start) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOENT is taken as proof that the process is gone; another failure, such as running out of
  // descriptors, says nothing about it.
  if (fd < 0) return errno == ENOENT ? Lookup::gone : Lookup::unknown;
  std::string stat;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) stat.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return Lookup::unknown;
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself.
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return Lookup::unknown;
  std::string_view rest = std::string_view(stat).substr(at + 1);
  // What follows the last ')' starts at field 3, so counting does too: for "12 (a) b) S 1 ..." the
  // rest is " S 1 ..." and field 3 is "S". Text that ends before field 22 gives unknown.
  for (int field = 3;; ++field) {
    std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return Lookup::unknown;
    rest.remove_prefix(begin);
    std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      auto value = parse_number(rest.substr(0, end));
      if (!value) return Lookup::unknown;
      start = *value;
      return Lookup::found;
    }
    rest.remove_prefix(end);
  }
}

std::string make_own_tag() {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  std::uint64_t start = 0;  // unknown
  // With 0 in place of the start time the tag keeps its form, as in "1234-0", and
  // leading_owner_tag still accepts it.
  if (start_time(pid, start) != Lookup::found) start = 0;
  return std::to_string(pid) + "-" + std::to_string(start);
}

}  // namespace

const std::string& owner_tag() {
  static const std::string tag = make_own_tag();
  return tag;
}

std::string_view leading_owner_tag(std::string_view text) {
  auto digits = [&](std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end;
  };
  std::size_t pid_end = digits(0);
  if (pid_end == 0 || pid_end == text.size() || text[pid_end] != '-') return {};
  // In "12-345-x" the pid ends at 2 and the start time at 6, giving "12-345"; "12-345x" is
  // refused.
  std::size_t start_end = digits(pid_end + 1);
  if (start_end == pid_end + 1) return {};
  if (start_end != text.size() && text[start_end] != '-') return {};
  return text.substr(0, start_end);
}

}  // namespace qv
