// The media file types the app works with: the open dialog's "Media" filter and the only
// files the loopback media server hands to the page.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct MediaType {
  std::string_view extension;
  std::string_view mime;
};

// In the filter's order.
inline constexpr std::array<MediaType, 21> kMediaTypes = {{
    {"mp4", "video/mp4"},   {"m4v", "video/x-m4v"},      {"mov", "video/quicktime"},
    {"webm", "video/webm"}, {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
    {"mts", "video/mp2t"},  {"m2ts", "video/mp2t"},      {"wav", "audio/wav"},
    {"flac", "audio/flac"}, {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},   {"ogg", "audio/ogg"},        {"opus", "audio/ogg"},
    {"aiff", "audio/aiff"}, {"png", "image/png"},        {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"}, {"webp", "image/webp"},      {"gif", "image/gif"},
}};

inline constexpr auto kMediaExtensions = [] {
  std::array<std::string_view, kMediaTypes.size()> extensions{};
  for (std::size_t i = 0; i < extensions.size(); ++i) extensions[i] = kMediaTypes[i].extension;
  return extensions;
}();

// The MIME type of the path's extension (any letter case), or none when it is not media.
std::optional<std::string_view> media_mime_type(std::string_view path);

// %XX escapes decoded to bytes; none when an escape is malformed or decodes to a NUL byte,
// which no path may hold.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace qv
