// The files a manifest given to `qv export` names: relative paths are taken from the
// manifest's own folder, as in any document that names files beside it, and the files are
// checked before the export is called, so that a wrong one is reported by the manifest
// field that holds it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "export/manifest.h"

namespace qv {

// Puts `folder` before each relative path of `manifest` (output.path and the sourcePath of
// video[], videoLayers[] and audio[]), and resolves the folders of every one: links and
// ".." as the system would. Empty paths, addresses and paths that end in a folder stay as
// they are.
void resolve_relative_paths(RenderManifest& manifest, const std::filesystem::path& folder);

// What keeps the export of `manifest` from its files, one text each, in manifest order,
// starting with the field: `output.path: the output folder "/x" does not exist`,
// `video[2].sourcePath: "/a.mp4": No such file or directory`. Only the files the export
// reads are checked: an audio source that is silent is not.
std::vector<std::string> manifest_file_problems(const RenderManifest& manifest);

}  // namespace qv
