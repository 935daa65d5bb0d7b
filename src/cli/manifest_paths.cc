#include "cli/manifest_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/input_file.h"
#include "ffmpeg/local_media.h"

namespace qv {
namespace {

// The path taken from `folder` when it is relative, with its folder as the system finds it:
// links and ".." resolved as open() would, so that the path shown is whole and plain. The
// last name is kept as given: the output is written, and a source read, under its own name.
// Paths are bytes here, whatever their encoding.
void resolve(std::string& path, const std::filesystem::path& folder) {
  if (path.empty() || looks_like_address(path)) return;
  std::filesystem::path whole(path);
  if (whole.is_relative()) whole = folder / whole;
  const std::filesystem::path name = whole.filename();
  if (name.empty() || name == "." || name == "..") {  // no file: the checks say so
    path = whole.string();
    return;
  }
  std::error_code error;
  const std::filesystem::path parent =
      std::filesystem::weakly_canonical(whole.parent_path(), error);
  path = ((error ? whole.parent_path().lexically_normal() : parent) / name).string();
}

// Why the folder the output goes into cannot take it, or none.
std::optional<std::string> output_folder_problem(const std::string& output_path) {
  if (output_path.empty() || looks_like_address(output_path)) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(output_path).parent_path();
  if (folder.empty()) return std::nullopt;  // the working directory
  const std::string name = "the output folder \"" + folder.string() + "\"";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return name + " does not exist";
    return name + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return name + " is not a folder";
  return std::nullopt;
}

}  // namespace

void resolve_relative_paths(RenderManifest& manifest, const std::filesystem::path& folder) {
  resolve(manifest.output.path, folder);
  for (auto* clips : {&manifest.video, &manifest.video_layers}) {
    for (auto& clip : *clips) resolve(clip.source_path, folder);
  }
  for (auto& source : manifest.audio) resolve(source.source_path, folder);
}

std::vector<std::string> manifest_file_problems(const RenderManifest& manifest) {
  std::vector<std::string> problems;
  if (auto problem = output_folder_problem(manifest.output.path)) {
    problems.push_back("output.path: " + *problem);
  }
  auto check = [&](const std::string& field, const std::string& path) {
    if (auto reason = unreadable_reason(path)) {
      problems.push_back(field + ".sourcePath: \"" + path + "\": " + *reason);
    }
  };
  for (std::size_t i = 0; i < manifest.video.size(); ++i) {
    check("video[" + std::to_string(i) + "]", manifest.video[i].source_path);
  }
  for (std::size_t i = 0; i < manifest.audio.size(); ++i) {
    const AudioSource& source = manifest.audio[i];
    // The export reads no silent source, so a missing one does not keep it from running.
    if (source.gain > 0 && source.dur_sec > 0) {
      check("audio[" + std::to_string(i) + "]", source.source_path);
    }
  }
  for (std::size_t i = 0; i < manifest.video_layers.size(); ++i) {
    check("videoLayers[" + std::to_string(i) + "]", manifest.video_layers[i].source_path);
  }
  return problems;
}

}  // namespace qv
