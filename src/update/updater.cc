#include "update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

#include "os/fs.h"
#include "base/utf8.h"
#include "os/unique_fd.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFetchFailed = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kSignatureMismatch =
    "the update package's signature does not match the configured key";
constexpr std::string_view kManifestSuffix = "/updates/latest.json";

// A manifest is a few hundred bytes; the cap only keeps a broken server from filling memory.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// The package is held in memory until it is verified, so it never sits in a shared folder.
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;
// Symbolic links followed while resolving one path, as the kernel allows (ELOOP).
constexpr int kMaxSymlinkHops = 40;

// ---------------------------------------------------------------------------------------
// Semantic versions: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]. Numeric identifiers are kept as
// digit strings without leading zeros, so they compare by length first and never overflow.

struct Version {
  std::array<std::string, 3> core;
  std::vector<std::string> prerelease;
};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-') return false;
  }
  return true;
}

bool is_numeric_without_leading_zero(std::string_view text) {
  return all_digits(text) && (text.size() == 1 || text[0] != '0');
}

std::optional<Version> parse_version(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version version;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
      if (all_digits(part) && !is_numeric_without_leading_zero(part)) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!is_numeric_without_leading_zero(core[i])) return std::nullopt;
    version.core[i] = std::string(core[i]);
  }
  return version;
}

int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_identifiers(std::string_view a, std::string_view b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) return compare_numbers(a, b);
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;  // numeric ranks below alphanumeric
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_versions(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = compare_numbers(a.core[i], b.core[i]); c != 0) return c;
  }
  // A pre-release ranks below the release it leads up to.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

// ---------------------------------------------------------------------------------------
// minisign keys and signatures.

std::optional<std::string> base64_decode(std::string_view text, const char* ignore = nullptr) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No end pointer: any character outside the alphabet (and `ignore`) fails the decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), ignore, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a small text file; a final line break does not start another line.
std::vector<std::string_view> text_lines(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto lines = split(text, '\n');
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

Result<PublicKey> parse_public_key(std::string_view configured) {
  constexpr std::string_view kBad = "the update public key is not a minisign Ed25519 public key";
  while (!configured.empty() && std::isspace(static_cast<unsigned char>(configured.back()))) {
    configured.remove_suffix(1);
  }
  auto file = base64_decode(configured);
  if (!file) return fail(std::string(kBad) + ": not base64 text");
  auto lines = text_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail(std::string(kBad) + ": not a minisign public key file");
  }
  auto record = base64_decode(lines[1]);
  if (!record || record->size() != 42 || record->compare(0, 2, "Ed") != 0) {
    return fail(std::string(kBad) + ": the key line is not a 42-byte Ed25519 key record");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), record->data() + 10, key.key.size());
  return key;
}

struct Signature {
  bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 hash of the file
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

std::optional<Signature> parse_signature(std::string_view field) {
  // The manifest carries the .minisig file either as text or as base64 of it.
  std::optional<std::string> decoded;
  if (!field.starts_with(kUntrustedPrefix)) {
    decoded = base64_decode(field, " \t\r\n");
    if (!decoded) return std::nullopt;
    field = *decoded;
  }
  auto lines = text_lines(field);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  auto record = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!record || record->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  Signature signature;
  if (record->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (record->compare(0, 2, "Ed") != 0) {
    return std::nullopt;
  }
  std::memcpy(signature.key_id.data(), record->data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), record->data() + 10, signature.signature.size());
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(signature.global_signature.data(), global->data(), global->size());
  return signature;
}

// The package's trusted comment, once both signatures verify.
Result<std::string> verify_package(const PublicKey& key, std::string_view signature_field,
                                   std::string_view package) {
  auto signature = parse_signature(signature_field);
  if (!signature) return fail("the update package's signature is not a valid minisign signature");
  if (signature->key_id != key.key_id) return fail(std::string(kSignatureMismatch));

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  const auto* message = reinterpret_cast<const unsigned char*>(package.data());
  std::size_t message_size = package.size();
  if (signature->prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
    message = digest.data();
    message_size = digest.size();
  }
  if (crypto_sign_verify_detached(signature->signature.data(), message, message_size,
                                  key.key.data()) != 0) {
    return fail(std::string(kSignatureMismatch));
  }
  // The global signature binds the trusted comment to the signature.
  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()),
                             signature->signature.size());
  global_message += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return fail(std::string(kSignatureMismatch));
  }
  return std::move(signature->trusted_comment);
}

// Releases sign their version into the trusted comment as a "version:1.2.3" token among
// tab- or space-separated tokens, so that a validly signed older package cannot be served
// under a newer manifest. Empty when the comment names no version.
std::string_view signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kToken = "version:";
  while (!trusted_comment.empty()) {
    auto end = trusted_comment.find_first_of(" \t");
    auto token = trusted_comment.substr(0, end);
    if (token.starts_with(kToken)) return token.substr(kToken.size());
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// HTTP.

struct UrlParts {
  std::string scheme;
  std::string path;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  auto path = part(CURLUPART_PATH);
  if (!scheme || !host || host->empty() || !path) return std::nullopt;
  return UrlParts{*scheme, *path};
}

bool scheme_allowed(const UrlParts& url, bool allow_http) {
  return url.scheme == "https" || (allow_http && url.scheme == "http");
}

struct Fetched {
  long status = 0;  // >= 400: the server refused, and `body` is empty
  std::string body;
};

struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * count;
  if (sink->body->size() + bytes > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

// GETs `url`, following redirects only to the allowed schemes. Transport failures are
// errors; an HTTP error status is a result, so that each caller words it its own way.
Result<Fetched> http_get(const std::string& url, bool allow_http, std::size_t limit,
                         bool whole_transfer_timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("the HTTP client could not be initialised");
  Fetched fetched;
  Sink sink{&fetched.body, limit};
  char error_text[CURL_ERROR_SIZE] = {};
  const char* protocols = allow_http ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  if (whole_transfer_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  } else {
    // A package may be large on a slow line: give up on a stalled transfer, not a slow one.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qv-studio-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &fetched.status);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    fetched.body.clear();
    return fetched;
  }
  if (sink.too_large) {
    return fail("the response is larger than " + std::to_string(limit) + " bytes");
  }
  if (code != CURLE_OK) return fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  return fetched;
}

// ---------------------------------------------------------------------------------------
// The release manifest.

struct Release {
  std::string version;
  Version parsed;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

Result<Release> parse_manifest(std::string_view json, const std::string& platform,
                               bool allow_http) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::object root;
  if (auto error = parser.parse(padded).get(root)) {
    if (error == simdjson::INCORRECT_TYPE) return fail("the manifest is not a JSON object");
    return fail(std::string("invalid JSON: ") + simdjson::error_message(error));
  }

  std::string_view version;
  if (root["version"].get(version)) return fail("the manifest has no \"version\" string");
  auto parsed = parse_version(version);
  if (!parsed) return fail("the manifest's version \"" + utf8_lossy(version) + "\" is not semver");

  // Optional texts: absent or null are the same thing to the page.
  auto optional_string = [&](const char* key, std::optional<std::string>* out) -> Result<void> {
    simdjson::dom::element element;
    if (root[key].get(element) || element.is_null()) return {};
    std::string_view text;
    if (element.get(text)) {
      return fail(std::string("the manifest's \"") + key + "\" is not a string");
    }
    if (out) *out = std::string(text);
    return {};
  };
  Release release;
  if (auto ok = optional_string("notes", &release.notes); !ok) return std::move(ok).take_error();
  if (auto ok = optional_string("pub_date", nullptr); !ok) return std::move(ok).take_error();

  simdjson::dom::object platforms;
  if (root["platforms"].get(platforms)) return fail("the manifest has no \"platforms\" object");
  simdjson::dom::object entry;
  if (platforms[platform].get(entry)) {
    return fail("the manifest has no entry for platform \"" + platform + "\"");
  }
  std::string_view url;
  std::string_view signature;
  if (entry["url"].get(url) || entry["signature"].get(signature)) {
    return fail("the manifest's \"" + platform + "\" entry needs a \"url\" and a \"signature\"");
  }
  auto url_parts = parse_url(std::string(url));
  if (!url_parts || !scheme_allowed(*url_parts, allow_http)) {
    return fail("the package URL \"" + utf8_lossy(url) + "\" is not an https URL");
  }
  release.version = std::string(version);
  release.parsed = std::move(*parsed);
  release.url = std::string(url);
  release.signature = std::string(signature);
  return release;
}

// ---------------------------------------------------------------------------------------
// Unpacking into the staging directory. Nothing is ever written through a symbolic link:
// each directory on the way is opened with O_NOFOLLOW and each file is created with
// O_EXCL, so an entry can place nothing outside the staging directory. Links are checked
// once the whole tree exists, since a later entry can change where an earlier link leads.

using Components = std::vector<std::string>;

std::string join(const Components& parts) {
  std::string path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// The components of an archive path; "." and empty ones are dropped. Absolute paths and
// ".." are refused outright.
Result<Components> entry_components(std::string_view path) {
  if (path.starts_with('/')) return fail("entry \"" + utf8_lossy(path) + "\" has an absolute path");
  Components parts;
  for (auto part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      return fail("entry \"" + utf8_lossy(path) + "\" leaves the package directory");
    }
    parts.emplace_back(part);
  }
  return parts;
}

// Whether `path` (relative to `root`) resolves inside `root`, following every link on the
// way. A missing component ends the physical walk; the rest is judged by its text.
bool resolves_beneath(int root, const Components& path) {
  Components resolved;
  std::deque<std::string> pending(path.begin(), path.end());
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return false;
      resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
    std::string here = join(resolved);
    struct stat st;
    if (::fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      continue;
    }
    if (++hops > kMaxSymlinkHops) return false;
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(root, here.c_str(), target.data(), target.size());
    if (length <= 0) return false;
    target.resize(static_cast<std::size_t>(length));
    if (target.starts_with('/')) return false;
    resolved.pop_back();
    auto parts = split(target, '/');
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return true;
}

class Unpacker {
 public:
  explicit Unpacker(int root) : root_(root) {}

  Result<void> unpack(std::string_view package) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                  archive_read_free);
    if (!reader) return fail("libarchive could not be initialised");
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK) {
      return fail(archive_error_string(a));
    }
    while (true) {
      archive_entry* entry = nullptr;
      int status = archive_read_next_header(a, &entry);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return fail(archive_error_string(a));
      if (auto ok = unpack_entry(a, entry); !ok) return ok;
    }
    // An empty tree would install as an empty application.
    if (created_ == 0) return fail("the package is empty");
    for (const auto& link : links_) {
      if (!resolves_beneath(root_, link)) {
        return fail("link \"" + utf8_lossy(join(link)) + "\" points outside the package directory");
      }
    }
    return {};
  }

 private:
  // Opens the directory holding the last component of `path`, creating missing ones.
  Result<UniqueFd> open_parent(const Components& path) {
    UniqueFd dir(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return fail(os_error_text(errno));
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const char* name = path[i].c_str();
      int next = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && ::mkdirat(dir.get(), name, 0755) == 0) {
        next = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        int error = errno;
        std::string where = utf8_lossy(join(path));
        if (error == ELOOP || error == ENOTDIR) {
          return fail("entry \"" + where + "\" lies behind a link or a file");
        }
        return fail("entry \"" + where + "\": " + os_error_text(error));
      }
      dir = UniqueFd(next);
    }
    return dir;
  }

  Result<void> unpack_entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return fail("an entry has an unreadable name");
    auto path = entry_components(raw);
    if (!path) return std::move(path).take_error();
    if (path->empty()) return {};  // the package root itself ("./")
    ++created_;
    std::string where = utf8_lossy(raw);
    auto parent = open_parent(*path);
    if (!parent) return std::move(parent).take_error();
    const char* name = path->back().c_str();
    auto os_failure = [&](int error) {
      return fail("entry \"" + where + "\": " + os_error_text(error));
    };

    if (const char* target = archive_entry_hardlink(entry)) {
      auto target_path = entry_components(target);
      if (!target_path) return std::move(target_path).take_error();
      if (target_path->empty()) return fail("hard link \"" + where + "\" has no target");
      auto target_parent = open_parent(*target_path);
      if (!target_parent) return std::move(target_parent).take_error();
      // Without AT_SYMLINK_FOLLOW a link to a symbolic link is another symbolic link, whose
      // text now reads from a different folder: it is checked with the others.
      if (::linkat(target_parent->get(), target_path->back().c_str(), parent->get(), name, 0) !=
          0) {
        return os_failure(errno);
      }
      links_.push_back(std::move(*path));
      return {};
    }

    mode_t mode = archive_entry_perm(entry) & 0777;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        // Listed after a file inside it made it already, or listed twice: fine for a folder.
        if (::mkdirat(parent->get(), name, 0700) != 0 && errno != EEXIST) return os_failure(errno);
        struct stat st;
        if (::fstatat(parent->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
        if (!S_ISDIR(st.st_mode)) return fail("entry \"" + where + "\" is listed twice");
        // The owner keeps write access so that the next update can remove the tree.
        if (::fchmodat(parent->get(), name, mode | 0700, 0) != 0) return os_failure(errno);
        return {};
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || *target == '\0') {
          return fail("link \"" + where + "\" has no target");
        }
        if (!lexically_beneath(*path, target)) {
          return fail("link \"" + where + "\" points outside the package directory");
        }
        if (::symlinkat(target, parent->get(), name) != 0) {
          return errno == EEXIST ? fail("entry \"" + where + "\" is listed twice")
                                 : os_failure(errno);
        }
        links_.push_back(std::move(*path));
        return {};
      }
      case AE_IFREG:
        return write_file(a, entry, parent->get(), name, mode, where);
      default:
        return fail("entry \"" + where + "\" is a device, a pipe or a socket");
    }
  }

  // Whether the link text, read from the link's folder, stays inside the tree.
  static bool lexically_beneath(const Components& link, std::string_view target) {
    if (target.starts_with('/')) return false;
    std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(link.size()) - 1;
    for (auto part : split(target, '/')) {
      if (part.empty() || part == ".") continue;
      depth += part == ".." ? -1 : 1;
      if (depth < 0) return false;
    }
    return true;
  }

  Result<void> write_file(archive* a, archive_entry* entry, int parent, const char* name,
                          mode_t mode, const std::string& where) {
    UniqueFd file(::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (errno == EEXIST) return fail("entry \"" + where + "\" is listed twice");
      return fail("entry \"" + where + "\": " + os_error_text(errno));
    }
    while (true) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int status = archive_read_data_block(a, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return fail(archive_error_string(a));
      const char* bytes = static_cast<const char*>(block);
      while (size > 0) {
        ssize_t written = ::pwrite(file.get(), bytes, size, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail("entry \"" + where + "\": " + os_error_text(errno));
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
      }
    }
    // Sparse entries may end in a hole that no block covers.
    if (archive_entry_size_is_set(entry) &&
        ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
      return fail("entry \"" + where + "\": " + os_error_text(errno));
    }
    if (::fchmod(file.get(), mode) != 0) {
      return fail("entry \"" + where + "\": " + os_error_text(errno));
    }
    if (::close(file.release()) != 0) {
      return fail("entry \"" + where + "\": " + os_error_text(errno));
    }
    return {};
  }

  int root_;
  std::size_t created_ = 0;
  std::vector<Components> links_;
};

// Removes the staging directory, whichever tree it holds by then: the half-unpacked new one
// after a failure, the old one after the swap.
class StagingDir {
 public:
  StagingDir() = default;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() { remove(); }

  Result<void> create(const fs::path& install_dir) {
    std::string pattern = install_dir.string() + ".update-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail("the staging directory could not be created: " + os_error_text(errno));
    }
    path_ = pattern;
    return {};
  }
  const fs::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  fs::path path_;
};

void sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// What the default relaunch needs, read before the swap: afterwards /proc/self/exe names
// a deleted file.
struct Relaunch {
  std::string executable_name;
  std::vector<std::string> arguments;
};

Result<Relaunch> current_process() {
  std::error_code error;
  auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("the running executable is unknown: " + os_error_text(error));
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return fail("the running executable's arguments are unknown");
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Relaunch relaunch{executable.filename().string(), {}};
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  for (auto argument : split(cmdline, '\0')) relaunch.arguments.emplace_back(argument);
  return relaunch;
}

// ---------------------------------------------------------------------------------------

class UpdaterImpl final : public Updater {
 public:
  UpdaterImpl(UpdateConfig config, PublicKey key, Version current)
      : config_(std::move(config)), key_(key), current_(std::move(current)) {}

  Result<std::optional<UpdateInfo>> check() override {
    auto release = newer_release();
    if (!release) return std::move(release).take_error();
    if (!*release) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(
        UpdateInfo{(*release)->version, config_.current_version, (*release)->notes});
  }

  Result<void> install() override {
    // Two installs at once would exchange the same directory back and forth.
    std::lock_guard lock(install_mutex_);
    auto release = newer_release();
    if (!release) return std::move(release).take_error();
    if (!*release) return fail("No update is available.");

    if (config_.install_dir.empty()) return fail("the install directory is not set");
    std::error_code error;
    fs::path install_dir = fs::canonical(config_.install_dir, error);
    if (error || !fs::is_directory(install_dir, error)) {
      return fail("the install directory \"" + config_.install_dir.string() +
                  "\" is not a directory");
    }
    struct stat install_stat;
    if (::stat(install_dir.c_str(), &install_stat) != 0) {
      return fail("the install directory cannot be read: " + os_error_text(errno));
    }
    std::optional<Relaunch> relaunch;
    if (!config_.relaunch) {
      auto process = current_process();
      if (!process) return std::move(process).take_error();
      relaunch = std::move(*process);
    }

    auto download = http_get((*release)->url, config_.allow_http, kMaxPackageBytes, false);
    if (!download) return fail("Download request failed: " + download.error());
    if (download->status >= 400) {
      return fail("Download request failed with status: " + std::to_string(download->status));
    }
    std::string package = std::move(download->body);
    auto trusted_comment = verify_package(key_, (*release)->signature, package);
    if (!trusted_comment) return std::move(trusted_comment).take_error();
    if (auto ok = check_signed_version(*trusted_comment, (*release)->version,
                                       config_.current_version);
        !ok) {
      return ok;
    }

    StagingDir staging;
    if (auto ok = staging.create(install_dir); !ok) return ok;
    {
      UniqueFd root(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (root.get() < 0) {
        return fail("the staging directory cannot be opened: " + os_error_text(errno));
      }
      Unpacker unpacker(root.get());
      if (auto ok = unpacker.unpack(package); !ok) {
        return fail("the update package could not be unpacked: " + ok.error());
      }
      std::string().swap(package);
      if (relaunch) {
        struct stat st;
        if (::fstatat(root.get(), relaunch->executable_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
                0 ||
            !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
          return fail("the update package has no executable \"" + relaunch->executable_name + "\"");
        }
      }
      // The new tree takes the install directory's place, so it takes its permissions too.
      if (::fchmod(root.get(), install_stat.st_mode & 07777) != 0 || ::syncfs(root.get()) != 0) {
        return fail("the update could not be staged: " + os_error_text(errno));
      }
    }

    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, install_dir.c_str(),
                    RENAME_EXCHANGE) != 0) {
      return fail("the update could not be installed: " + os_error_text(errno));
    }
    sync_directory(install_dir.parent_path());
    staging.remove();  // now the old version

    if (config_.relaunch) {
      config_.relaunch(config_.install_dir);
      return {};
    }
    fs::path program = install_dir / relaunch->executable_name;
    std::vector<char*> argv;
    for (auto& argument : relaunch->arguments) argv.push_back(argument.data());
    if (argv.empty()) argv.push_back(relaunch->executable_name.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail("the update was installed, but the new version could not be started: " +
                os_error_text(errno));
  }

 private:
  // The manifest's release when it is newer than the running version.
  Result<std::optional<Release>> newer_release() {
    auto failed = [](const std::string& reason) {
      return fail(std::string(kFetchFailed) + ": " + reason);
    };
    auto response = http_get(config_.endpoint, config_.allow_http, kMaxManifestBytes, true);
    if (!response) return failed(response.error());
    if (response->status >= 400) {
      return failed("the server answered with status " + std::to_string(response->status));
    }
    auto release = parse_manifest(response->body, config_.platform, config_.allow_http);
    if (!release) return failed(release.error());
    if (compare_versions(release->parsed, current_) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }

  const UpdateConfig config_;
  const PublicKey key_;
  const Version current_;
  std::mutex install_mutex_;
};

}  // namespace

Result<void> check_signed_version(std::string_view trusted_comment,
                                  std::string_view offered_version,
                                  std::string_view running_version) {
  auto version = signed_version(trusted_comment);
  if (version.empty()) {
    return fail("update refused: the package's signature does not name its version, so it "
                "cannot be matched to version " + utf8_lossy(offered_version));
  }
  // The very text the manifest offers: build metadata tells builds apart, though it does
  // not count when versions are ordered.
  if (version != offered_version) {
    return fail("update refused: the package is signed for version " + utf8_lossy(version) +
                ", not " + utf8_lossy(offered_version));
  }
  auto parsed = parse_version(version);
  auto running = parse_version(running_version);
  if (!parsed) {
    return fail("update refused: the package's signed version \"" + utf8_lossy(version) +
                "\" is not semver");
  }
  if (!running) {
    return fail("the running version \"" + utf8_lossy(running_version) + "\" is not semver");
  }
  if (compare_versions(*parsed, *running) <= 0) {
    return fail("update refused: version " + utf8_lossy(version) +
                " is not newer than the running version " + utf8_lossy(running_version));
  }
  return {};
}

Result<std::unique_ptr<Updater>> Updater::create(UpdateConfig config) {
  static std::once_flag libraries_ready;
  static bool libraries_ok = false;
  std::call_once(libraries_ready, [] {
    libraries_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK && sodium_init() >= 0;
  });
  if (!libraries_ok) return fail("the HTTP and crypto libraries could not be initialised");

  auto endpoint = parse_url(config.endpoint);
  if (!endpoint) return fail("the update endpoint \"" + config.endpoint + "\" is not a URL");
  if (!scheme_allowed(*endpoint, config.allow_http)) {
    return fail("the update endpoint \"" + config.endpoint + "\" is not an https URL");
  }
  if (!endpoint->path.ends_with(kManifestSuffix)) {
    return fail("the update endpoint \"" + config.endpoint + "\" does not end in " +
                std::string(kManifestSuffix));
  }
  auto key = parse_public_key(config.public_key);
  if (!key) return std::move(key).take_error();
  auto current = parse_version(config.current_version);
  if (!current) {
    return fail("the running version \"" + config.current_version + "\" is not semver");
  }
  if (config.platform.empty()) return fail("the update platform is not set");
  return std::unique_ptr<Updater>(
      std::make_unique<UpdaterImpl>(std::move(config), *key, std::move(*current)));
}

}  // namespace qv
