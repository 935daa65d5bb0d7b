/*
 * Maps the current project and each library key to a file, and loads, replaces or removes that
 * file. The path functions may fail while creating directories, and their results go unopened into
 * save and load, which pass such an error on before touching any document. The JSON is neither
 * parsed nor checked here.
 */
#include "project/store.h"

#include "base/text.h"
#include "os/fs.h"

namespace qv {
namespace {

constexpr std::size_t kMaxLibraryNameLength = 80;

// Earlier versions saved "x.json" through the one temporary file "x.json.tmp"; the next
// save took over one that an interrupted save had left, so a save now removes it.
void remove_shared_temp_file(const std::filesystem::path& path) {
  auto temp = path;
  temp += ".tmp";
  (void)remove_file(temp);
}

Result<void> save(const Result<std::filesystem::path>& path, std::string_view json) {
  if (!path) return fail(path.error());
  auto saved = replace_file(*path, json);
  // The leftover goes only once the new document is in place, and failing to remove it does not
  // turn a finished save into an error.
  if (saved) remove_shared_temp_file(*path);
  return saved;
}

Result<std::optional<std::string>> load(const Result<std::filesystem::path>& path) {
  if (!path) return fail(path.error());
  return read_text_file(*path);
}

}  // namespace

// Keys that differ only in case or in dropped characters share one document: "My Film" and
// "myfilm" both give "myfilm.json". Dots and slashes are dropped, so the name stays a single path
// component.
std::string library_file_name(std::string_view key) {
  std::string name;
  for (char c : key) {
    if (name.size() == kMaxLibraryNameLength) break;
    if (is_ascii_alnum(c) || c == '-') name += ascii_lower(c);
  }
  if (name.empty()) name = "untitled";
  return name + ".json";
}

Result<std::filesystem::path> project_path(const DataDir& data_dir) {
  auto root = data_dir.ensure_root();
  if (!root) return root;
  return *root / "editor-project.json";
}

Result<std::filesystem::path> library_file_path(const DataDir& data_dir, std::string_view key) {
  auto dir = data_dir.subdirectory("projects");
  if (!dir) return dir;
  return *dir / library_file_name(key);
}

Result<std::optional<std::string>> project_load(const DataDir& data_dir) {
  return load(project_path(data_dir));
}

Result<void> project_save(const DataDir& data_dir, std::string_view json) {
  return save(project_path(data_dir), json);
}

Result<std::optional<std::string>> library_read(const DataDir& data_dir, std::string_view key) {
  return load(library_file_path(data_dir, key));
}

Result<void> library_write(const DataDir& data_dir, std::string_view key, std::string_view json) {
  return save(library_file_path(data_dir, key), json);
}

Result<void> library_delete(const DataDir& data_dir, std::string_view key) {
  // A failure to work out the path returns from here with that error, before anything is removed.
  return remove_file(QV_TRY(library_file_path(data_dir, key)));
}

}  // namespace qv
