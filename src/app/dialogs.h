// The native file dialogs a front end offers to the dialog commands. Calls block the
// calling worker thread until the user closes the dialog.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One chosen item as the dialog reports it: a local path, or a URI for an item it could
// not give a local path for.
struct DialogItem {
  std::string value;
  bool is_uri = false;
};

struct FileFilter {
  std::string_view name;
  std::span<const std::string_view> extensions;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path (bytes as the file system has them), or none when dismissed.
  virtual std::optional<std::string> save_file(std::string_view suggested_name) = 0;
  // The chosen items in the dialog's order, or none when dismissed.
  virtual std::optional<std::vector<DialogItem>> open_files(const FileFilter& filter) = 0;
};

}  // namespace qv
