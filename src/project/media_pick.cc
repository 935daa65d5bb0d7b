/*
 * Turns picks from the dialog and paths given at start-up into the entries the page receives.
 * Dialog items go through describe_picked, which drops those without a usable local path; start-up
 * paths go through select_opened_media, which records a reason for each one refused, and its
 * accepted files suit describe_opened. Both routes end in describe, so a file looks the same
 * however it arrived.
 */
#include "project/media_pick.h"

#include <sys/stat.h>

#include "base/text.h"
#include "base/utf8.h"
#include "media/media_file.h"
#include "media/media_types.h"
#include "os/fs.h"

namespace qv {
namespace {

PickedMediaFile describe(std::string raw_path) {
  PickedMediaFile file;
  file.path = utf8_lossy(raw_path);
  std::string_view last = raw_path;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  // The name is what follows the last slash once trailing slashes are gone: "/a/b/" gives "b", and
  // a path without a slash is its own name.
  last = last.substr(last.find_last_of('/') == std::string_view::npos ? 0
                                                                      : last.find_last_of('/') + 1);
  file.name = (!last.empty() && is_valid_utf8(last)) ? std::string(last) : "media";
  struct stat info {};
  // The size stays unset when the file cannot be examined; the entry is still returned.
  if (is_usable_path(raw_path) && ::stat(raw_path.c_str(), &info) == 0) {
    file.size = static_cast<std::uint64_t>(info.st_size);
  }
  return file;
}

}  // namespace

std::optional<std::string> local_path_of_uri(std::string_view uri) {
  // A URI shorter than seven characters is simply compared whole and fails to match.
  if (!equals_ascii_nocase(uri.substr(0, 7), "file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  // "file:///p" and "file://localhost/p" name this machine; another host does not.
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !equals_ascii_nocase(host, "localhost")) {
    return std::nullopt;
  }
  rest = rest.substr(slash);
  // The query and fragment are cut before decoding, so an encoded "%3F" in a file name is not
  // mistaken for the start of a query.
  rest = rest.substr(0, rest.find_first_of("?#"));
  return percent_decode(rest);
}

std::vector<PickedMediaFile> describe_picked(const std::vector<DialogItem>& items) {
  std::vector<PickedMediaFile> files;
  for (const DialogItem& item : items) {
    std::optional<std::string> path =
        item.is_uri ? local_path_of_uri(item.value) : std::optional<std::string>(item.value);
    // The page gets the path as text, and a lossy one names another file or none.
    if (path && is_valid_utf8(*path)) files.push_back(describe(std::move(*path)));
  }
  return files;
}

OpenedMedia select_opened_media(const std::vector<std::string>& paths) {
  OpenedMedia opened;
  for (const std::string& path : paths) {
    // Whether the file can be opened is asked first, so a path failing both tests is reported with
    // the resolver's reason.
    if (auto real = resolve_media_file(path); !real) {
      opened.skipped.push_back({path, real.error()});
    } else if (!is_valid_utf8(path)) {
      // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is checked as
      // the name.
      const bool name_invalid = !is_valid_utf8(path.substr(path.rfind('/') + 1));
      opened.skipped.push_back({path, name_invalid ? "its name is not valid UTF-8"
                                                   : "a folder on its path has a name that is "
                                                     "not valid UTF-8"});
    } else {
      opened.files.push_back(path);
    }
  }
  return opened;
}

std::vector<PickedMediaFile> describe_opened(const std::vector<std::string>& paths) {
  std::vector<PickedMediaFile> files;
  for (const std::string& path : paths) files.push_back(describe(path));
  return files;
}

}  // namespace qv
