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

bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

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
    i += n == 0 ? 1 : n;
  }
  return out.empty() ? "media" : out;
}

Result<std::filesystem::path> proxy_dir(const DataDir& data_dir) {
  return data_dir.subdirectory(kProxyFolder);
}

std::string partial_suffix(std::string_view hex) {
  return std::string(kPartTag) + owner_tag() + "-" + std::string(hex) + std::string(kMp4);
}

std::optional<std::string_view> partial_owner(std::string_view suffix) {
  if (suffix.size() <= kPartTag.size() + kMp4.size() || !suffix.starts_with(kPartTag) ||
      !suffix.ends_with(kMp4)) {
    return std::nullopt;
  }
  std::string_view middle =
      suffix.substr(kPartTag.size(), suffix.size() - kPartTag.size() - kMp4.size());
  std::string_view owner = leading_owner_tag(middle);
  std::string_view hex =
      owner.empty() ? middle : middle.substr(std::min(owner.size() + 1, middle.size()));
  if (hex.empty() || !std::all_of(hex.begin(), hex.end(), is_hex)) return std::nullopt;
  return owner;
}

void remove_dead_partials(const DataDir& data_dir, const std::atomic<bool>& stop) {
  if (!data_dir.root()) return;
  std::vector<std::filesystem::path> named;
  std::error_code error;
  std::filesystem::directory_iterator it(*data_dir.root() / kProxyFolder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().native();
    // Proxy names hold no "." before their ".mp4", so the first ".part-" starts the suffix.
    std::size_t at = name.find(kPartTag);
    if (at == std::string::npos) continue;
    auto owner = partial_owner(std::string_view(name).substr(at));
    if (owner && !owner->empty()) named.push_back(it->path());
  }
  // A file only: a directory that happens to carry such a name stays.
  for (const auto& path : named) {
    remove_leftover(path, EntryKind::file, stop);
  }
}

}  // namespace qv
