#include "export/media_checks.h"

#include "utf8.h"

namespace qv {

bool listing_has_audio(std::string_view ffmpeg_stderr) {
  return utf8_lossy(ffmpeg_stderr).find(": Audio:") != std::string::npos;
}

bool filter_list_has_subtitles(std::string_view ffmpeg_stdout) {
  const std::string text = utf8_lossy(ffmpeg_stdout);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // The second whitespace-separated token is the filter's name.
    auto token = [&line](std::size_t from) {
      std::size_t b = line.find_first_not_of(" \t\r\v\f", from);
      if (b == std::string_view::npos) return std::string_view();
      std::size_t e = line.find_first_of(" \t\r\v\f", b);
      return line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    };
    std::string_view first = token(0);
    if (!first.empty()) {
      std::string_view second = token(std::size_t(first.data() - line.data()) + first.size());
      if (second == "subtitles" || second == "ass") return true;
    }
    start = end + 1;
  }
  return false;
}

std::vector<bool> FfmpegMediaChecks::has_audio(const std::vector<std::string>& paths) {
  std::vector<bool> found;
  found.reserve(paths.size());
  for (const auto& path : paths) {
    bool audio = false;
    if (ffmpeg_) {
      // No output file: ffmpeg describes the input and exits non-zero, which is expected.
      if (auto run = runner_.run(*ffmpeg_, {"-hide_banner", "-i", path})) {
        audio = listing_has_audio(run->stderr_bytes);
      }
    }
    found.push_back(audio);
  }
  return found;
}

bool FfmpegMediaChecks::can_burn_subtitles() {
  if (!ffmpeg_) return false;
  auto run = runner_.run(*ffmpeg_, {"-hide_banner", "-filters"});
  return run && filter_list_has_subtitles(run->stdout_bytes);
}

}  // namespace qv
