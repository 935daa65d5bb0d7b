#include "export/render_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/text.h"
#include "export/temp_dir.h"
#include "os/fs.h"
#include "os/owner_tag.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPart = ".part-";
constexpr std::string_view kRecordPrefix = "qv-render-";
constexpr std::size_t kHexDigits = 16;
// The longest owner tag: a 32-bit process id and a 64-bit start time.
constexpr std::size_t kMaxOwnerChars = 10 + 1 + 20;
constexpr std::size_t kDefaultNameMax = 255;
// A record holds one path; anything longer is not one of ours.
constexpr std::size_t kMaxRecordBytes = 4096;

bool is_lower_hex(std::string_view text) {
  return text.size() == kHexDigits && std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}

// What comes after the owner tag: "-<16 hex digits><extension>", the extension being empty
// or a "." and what follows it without another ".".
bool is_tag_tail(std::string_view tail) {
  if (tail.size() < 1 + kHexDigits || tail[0] != '-') return false;
  if (!is_lower_hex(tail.substr(1, kHexDigits))) return false;
  std::string_view extension = tail.substr(1 + kHexDigits);
  return extension.empty() ||
         (extension[0] == '.' && extension.find('.', 1) == std::string_view::npos);
}

// ".<destination name, cut to fit>.part-": the same for every owner, so that the next
// export to a path finds what the earlier ones left.
std::string name_prefix(std::string_view destination_name, std::string_view extension,
                        std::size_t name_max) {
  const std::size_t fixed = 1 + kPart.size() + kMaxOwnerChars + 1 + kHexDigits + extension.size();
  std::size_t keep = name_max > fixed ? std::min(name_max - fixed, destination_name.size()) : 0;
  // Cut at the start of a character, not inside one.
  while (keep > 0 && keep < destination_name.size() &&
         (static_cast<unsigned char>(destination_name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return "." + std::string(destination_name.substr(0, keep)) + std::string(kPart);
}

std::string extension_of(std::string_view name) {
  return fs::path(std::string(name)).extension().string();
}

std::size_t name_max_in(const fs::path& dir) {
  const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultNameMax;
}

// Removes the render files beside `destination` that dead exports to it left.
void remove_dead_beside(const fs::path& destination, std::size_t name_max) {
  const std::string name = destination.filename().string();
  const std::string extension = extension_of(name);
  const std::string prefix = name_prefix(name, extension, name_max);
  const fs::path dir = destination.parent_path();
  const std::atomic<bool> never{false};
  remove_leftovers_in(
      dir.empty() ? "." : dir, EntryKind::file,
      [&](std::string_view entry) {
        return entry.starts_with(prefix) && entry.ends_with(extension) &&
               is_render_file_name(entry);
      },
      never);
}

// The render file a record names, or none when the record holds anything else.
std::optional<fs::path> recorded_render_file(int fd) {
  std::string text(kMaxRecordBytes + 1, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxRecordBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  if (text.find('\0') != std::string::npos) return std::nullopt;
  fs::path path(text);
  if (!path.is_absolute() || !is_render_file_name(path.filename().string())) return std::nullopt;
  return path;
}

bool is_record_name(std::string_view name) {
  if (!name.starts_with(kRecordPrefix)) return false;
  std::string_view rest = name.substr(kRecordPrefix.size());
  std::string_view owner = leading_owner_tag(rest);
  rest.remove_prefix(owner.size());
  return !owner.empty() && rest.size() == 1 + kHexDigits && rest[0] == '-' &&
         is_lower_hex(rest.substr(1));
}

}  // namespace

std::string render_file_name(std::string_view destination_name, std::string_view owner,
                             std::string_view hex, std::size_t name_max) {
  const std::string extension = extension_of(destination_name);
  return name_prefix(destination_name, extension, name_max) + std::string(owner) + "-" +
         std::string(hex) + extension;
}

fs::path render_file_beside(const fs::path& destination, std::string_view hex) {
  const fs::path dir = destination.parent_path();
  return dir /
         render_file_name(destination.filename().string(), owner_tag(), hex, name_max_in(dir));
}

bool is_render_file_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  const std::size_t at = name.rfind(kPart);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + kPart.size());
  std::string_view owner = leading_owner_tag(rest);
  return !owner.empty() && is_tag_tail(rest.substr(owner.size()));
}

Result<RenderFile> RenderFile::create(const fs::path& destination,
                                      const std::optional<fs::path>& records) {
  const std::string output = destination.string();
  auto failed = [&](const std::string& why) {
    return fail("export failed: couldn't write " + output + ": " + why);
  };
  remove_dead_beside(destination, name_max_in(destination.parent_path()));

  RenderFile file;
  auto render = FileBeside::create(
      destination, [&](const std::string& hex) { return render_file_beside(destination, hex); });
  if (!render) return failed(render.error());
  file.file_.emplace(std::move(*render));
  if (!records) return file;

  // The record names the file by its absolute path: the working folder means nothing to the
  // start that reads it.
  std::error_code error;
  const fs::path absolute = fs::absolute(file.path(), error);
  if (error) return failed(os_error_text(error));
  auto record = lease_new_random(
      [&](const std::string& hex) {
        return *records / (std::string(kRecordPrefix) + owner_tag() + "-" + hex);
      },
      kHexDigits / 2, EntryKind::file, 0600);
  if (!record) return fail("export failed: couldn't record the render file: " + record.error());
  file.record_ = std::move(record->path);
  file.record_lease_ = std::move(record->lease);
  if (auto written = write_all(file.record_lease_.fd(), absolute.string()); !written) {
    return fail("export failed: couldn't record the render file: " + written.error());
  }
  return file;
}

RenderFile::RenderFile(RenderFile&& other) noexcept
    : file_(std::move(other.file_)),
      record_(std::exchange(other.record_, {})),
      record_lease_(std::move(other.record_lease_)) {}

RenderFile::~RenderFile() {
  file_.reset();  // the file before the record that tells where it is
  if (!record_.empty()) ::unlink(record_.c_str());
}

Result<void> RenderFile::move_into_place() {
  auto moved = file_->move_into_place();
  // The file is in place either way; a folder that cannot be flushed is no reason to fail.
  if (moved || file_->moved()) return {};
  return fail("export failed: couldn't save " + destination().string() + ": " + moved.error());
}

void remove_dead_render_files(const DataDir& data_dir, const std::atomic<bool>& stop) {
  const auto folder = export_temp_folder(data_dir);
  if (!folder) return;
  for (const auto& record : entries_named(*folder, is_record_name)) {
    auto lease = claim_leftover(record, EntryKind::file);
    if (!lease) continue;
    if (auto render = recorded_render_file(lease->fd())) {
      remove_leftover(*render, EntryKind::file, stop);
    }
    ::unlink(record.c_str());
  }
}

}  // namespace qv
