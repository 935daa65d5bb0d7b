// The boot page's two files, built in Brotli-compressed and unpacked when served.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct BootAsset {
  std::string content;
  std::string_view mime_type;
};

// The asset at a local path ("/index.html", "/boot.js"); any other path gets index.html,
// as the shell's fallback does.
BootAsset boot_asset(std::string_view path);

namespace detail {
struct CompressedAsset {
  const char* name;
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};
extern const CompressedAsset kBootAssets[];
extern const std::size_t kBootAssetCount;
}  // namespace detail

}  // namespace qv
