/*
 * Finds a path in the table of compressed assets built into the executable and returns the
 * unpacked content with its MIME type, decompressing anew on each call.
 */
#include "window/boot_assets.h"

#include <brotli/decode.h>

#include <stdexcept>

namespace qv {
namespace {

std::string unpack(const detail::CompressedAsset& asset) {
  // The buffer is exactly raw_size long, and the decoder must report that same size back, so a
  // stream that unpacks to less is refused too.
  std::string out(asset.raw_size, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.raw_size) {
    // The assets are part of the executable; a broken one is a broken build.
    throw std::runtime_error(std::string("boot asset is corrupt: ") + asset.name);
  }
  return out;
}

}  // namespace

BootAsset boot_asset(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // Noted during the search, so that a path matching no asset falls back to it without a second
  // pass.
  const detail::CompressedAsset* index = nullptr;
  for (std::size_t i = 0; i < detail::kBootAssetCount; ++i) {
    const auto& asset = detail::kBootAssets[i];
    if (path == asset.name) {
      return {unpack(asset), path.ends_with(".js") ? "text/javascript" : "text/html"};
    }
    if (std::string_view(asset.name) == "index.html") index = &asset;
  }
  if (index == nullptr) throw std::runtime_error("boot page missing from the build");
  return {unpack(*index), "text/html"};
}

}  // namespace qv
