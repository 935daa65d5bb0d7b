/*
 * Makes and parses the file names used in the proxy folder. claim_partial names an unfinished file
 * through partial_suffix, and partial_owner takes such a suffix apart again, so the two must
 * change together. remove_dead_partials relies on that parse to pick its candidates.
 */
#include "media/proxy_dir.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "os/lease.h"
#include "os/owner_tag.h"

namespace qv {
namespace {

constexpr std::string_view kProxyFolder = "proxies";

}  // namespace

// Distinct texts can share a result: "a b" and "a.b" both give "a-b".
std::string safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (is_ascii_alnum(c) || c == '-' || c == '_') {
      out += c;
      ++i;
      continue;
    }
    out += '-';
    std::size_t n = utf8_sequence_length(text.substr(i));
    // A length of 0 still advances one byte, or the loop would never end.
    i += n == 0 ? 1 : n;
  }
  return out.empty() ? "media" : out;
}

Result<std::filesystem::path> proxy_dir(const DataDir& data_dir) {
  return data_dir.subdirectory(kProxyFolder);
}

std::string partial_suffix(std::string_view hex, std::string_view extension) {
  return std::string(kPartTag) + owner_tag() + "-" + std::string(hex) + std::string(extension);
}

Result<FileBeside> claim_partial(const std::filesystem::path& output, std::string_view extension) {
  return FileBeside::create(output, [&](const std::string& hex) {
    std::filesystem::path partial = output;
    return partial += partial_suffix(hex, extension);
  });
}

std::optional<std::string_view> partial_owner(std::string_view suffix, std::string_view extension) {
  // The "<=" also rejects an empty middle, as in ".part-.mp4" (6 + 4 characters), and keeps the
  // subtraction below from wrapping.
  if (suffix.size() <= kPartTag.size() + extension.size() || !suffix.starts_with(kPartTag) ||
      !suffix.ends_with(extension)) {
    return std::nullopt;
  }
  std::string_view middle =
      suffix.substr(kPartTag.size(), suffix.size() - kPartTag.size() - extension.size());
  std::string_view owner = leading_owner_tag(middle);
  // Skips the owner and its "-"; min keeps the start in range when nothing follows the owner,
  // which leaves hex empty and rejected.
  std::string_view hex =
      owner.empty() ? middle : middle.substr(std::min(owner.size() + 1, middle.size()));
  if (hex.empty() || !std::all_of(hex.begin(), hex.end(), is_lower_hex_digit)) return std::nullopt;
  return owner;
}

void remove_dead_partials(const DataDir& data_dir, const std::atomic<bool>& stop) {
  // The path is joined here because proxy_dir would create the folder.
  if (!data_dir.root()) return;
  auto is_partial = [](std::string_view name) {
    // Proxy and track names hold no "." before their extension, so the first ".part-"
    // starts the suffix.
    std::size_t at = name.find(kPartTag);
    if (at == std::string_view::npos) return false;
    for (std::string_view extension : {kMp4, kFlac}) {
      if (!name.substr(0, at).ends_with(extension)) continue;
      auto owner = partial_owner(name.substr(at), extension);
      // Builds without an owner are not matched here; proxy_remove still recognises them by key.
      return owner && !owner->empty();
    }
    return false;
  };
  // A file only: a directory that happens to carry such a name stays.
  remove_leftovers_in(*data_dir.root() / kProxyFolder, EntryKind::file, is_partial, stop);
}

}  // namespace qv
