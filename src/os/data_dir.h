// The per-user application data directory: documents, recordings and the proxy cache.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace qv {

inline constexpr std::string_view kBundleIdentifier = "com.quorvane.studio";

class DataDir {
 public:
  // $XDG_DATA_HOME/com.quorvane.studio, else ~/.local/share/com.quorvane.studio.
  static DataDir from_environment();
  explicit DataDir(std::filesystem::path root) : root_(std::move(root)) {}
  explicit DataDir(Error error) : root_(std::move(error)) {}

  // The directory itself (not created), or why it cannot be resolved.
  const Result<std::filesystem::path>& root() const { return root_; }

  // root()/name, created with its missing parents.
  Result<std::filesystem::path> subdirectory(std::string_view name) const;
  // root(), created with its missing parents.
  Result<std::filesystem::path> ensure_root() const;

 private:
  Result<std::filesystem::path> root_;
};

}  // namespace qv
