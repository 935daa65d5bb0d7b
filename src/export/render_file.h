// The file an export renders into: a fresh name beside the destination (same folder, so the
// final rename is atomic), ending in the destination's extension so that ffmpeg picks the
// same format. ffmpeg writes there; the destination is replaced only by a complete file.
// Two exports to one path then each produce a whole file (the last rename wins), and a
// failed or canceled export leaves the path untouched.
//
// The file is leased (os/lease.h) for the export's life, and a record of where it is, also
// leased, goes into the data directory's "tmp" folder: a start after a kill -9 finds the
// record and removes the file, wherever it is. The next export to the same path also
// removes such a file beside it.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/data_dir.h"
#include "os/file_beside.h"
#include "os/lease.h"

namespace qv {

// ".<destination name>.part-<owner>-<16 hex digits><extension>", the destination's name cut
// (at a character's start) as far as needed for the whole to fit in `name_max` bytes.
std::string render_file_name(std::string_view destination_name, std::string_view owner,
                             std::string_view hex, std::size_t name_max);

// The render file `hex` names for `destination`, beside it.
std::filesystem::path render_file_beside(const std::filesystem::path& destination,
                                         std::string_view hex);

// Whether `name` has the shape render_file_name makes.
bool is_render_file_name(std::string_view name);

class RenderFile {
 public:
  // Creates the render file for `destination`, and its record in `records` when given,
  // after removing what dead exports left beside the destination. Failures are the texts
  // the export fails with.
  static Result<RenderFile> create(const std::filesystem::path& destination,
                                   const std::optional<std::filesystem::path>& records);
  RenderFile(RenderFile&& other) noexcept;
  RenderFile& operator=(RenderFile&&) = delete;
  RenderFile(const RenderFile&) = delete;
  // Removes the file (unless it was moved into place) and the record.
  ~RenderFile();

  const std::filesystem::path& path() const { return file_->path(); }
  const std::filesystem::path& destination() const { return file_->destination(); }

  // Flushes the finished file and renames it onto the destination, flushing the folder too:
  // the export is reported saved only once it is.
  Result<void> move_into_place();

 private:
  RenderFile() = default;

  std::optional<FileBeside> file_;
  std::filesystem::path record_;
  Lease record_lease_;
};

// Removes the records in the data directory's "tmp" folder that no running export holds,
// and the render files they name (`stop` as for remove_leftover).
void remove_dead_render_files(const DataDir& data_dir, const std::atomic<bool>& stop);

}  // namespace qv
