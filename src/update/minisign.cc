/*
 * Decodes minisign key and signature files into fixed-size records and checks a package against
 * them with libsodium. parse_public_key yields the key that verify_package needs; verify_package
 * parses the signature, compares key ids, then verifies the package and after it the trusted
 * comment. The comment it returns is the input of check_signed_version, which must not be given a
 * comment that has not passed verify_package, because it looks at the text alone. A failed step
 * ends the check with an error.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "update/semver.h"

namespace qv {
namespace {

// Ties the array size written out in the header to libsodium's: crypto_sign_verify_detached reads
// that many bytes through a bare pointer.
static_assert(std::tuple_size_v<decltype(MinisignKey::key)> == crypto_sign_PUBLICKEYBYTES);

constexpr std::string_view kSignatureMismatch =
    "the update package's signature does not match the configured key";
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a small text file; a final line break does not start another line.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. Just one final break is dropped, so
  // a second one still counts as a line and fails the callers' exact line counts.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto lines = split_text(text, '\n');
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

struct Signature {
  bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 hash of the file
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// `decoded` is declared outside the branch because `field` and the lines may point into it until
// the end; the Signature returned holds copies.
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
  // The 74 bytes are a 2-byte algorithm tag, the 8-byte key id from offset 2 and the 64-byte
  // signature from offset 10. The exact sizes are what keep the memcpy calls below within bounds.
  if (!record || record->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  Signature signature;
  // The two tags differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (record->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (record->compare(0, 2, "Ed") != 0) {
    return std::nullopt;
  }
  std::memcpy(signature.key_id.data(), record->data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), record->data() + 10, signature.signature.size());
  // The prefix is cut off because the global signature covers the comment's text without it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(signature.global_signature.data(), global->data(), global->size());
  return signature;
}

// Releases sign their version into the trusted comment as a "version:1.2.3" token among
// tab- or space-separated tokens, so that a validly signed older package cannot be served
// under a newer manifest. Empty when the comment names no version.
std::string_view signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kToken = "version:";
  // For "a:1 version:1.2.3" the first pass takes "a:1" and removes 4 characters, and the second
  // returns "1.2.3". The first version token wins, and a bare "version:" gives the same empty
  // result as no token.
  while (!trusted_comment.empty()) {
    auto end = trusted_comment.find_first_of(" \t");
    auto token = trusted_comment.substr(0, end);
    if (token.starts_with(kToken)) return token.substr(kToken.size());
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

Result<MinisignKey> parse_public_key(std::string_view configured) {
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
  // The 42 bytes are the tag, the 8-byte key id and the 32-byte key. "Ed" is the one tag accepted
  // for a key, whichever way a signature was made.
  if (!record || record->size() != 42 || record->compare(0, 2, "Ed") != 0) {
    return fail(std::string(kBad) + ": the key line is not a 42-byte Ed25519 key record");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), record->data() + 10, key.key.size());
  return key;
}

Result<std::string> verify_package(const MinisignKey& key, std::string_view signature_field,
                                   std::string_view package) {
  auto signature = parse_signature(signature_field);
  if (!signature) return fail("the update package's signature is not a valid minisign signature");
  // The key id only tells which key was used and proves nothing; a mismatch ends the check before
  // any hashing.
  if (signature->key_id != key.key_id) return fail(std::string(kSignatureMismatch));

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  const auto* message = reinterpret_cast<const unsigned char*>(package.data());
  std::size_t message_size = package.size();
  // A prehashed signature covers the 64-byte digest, so message and size are both redirected to
  // it; otherwise the package bytes are verified directly.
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
  // The signed bytes are the 64 signature bytes followed directly by the comment, so a comment
  // taken from another signature fails here.
  global_message += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return fail(std::string(kSignatureMismatch));
  }
  return std::move(signature->trusted_comment);
}

Result<void> check_signed_version(std::string_view trusted_comment,
                                  std::string_view offered_version,
                                  std::string_view running_version) {
  auto version = signed_version(trusted_comment);
  if (version.empty()) {
    return fail(
        "update refused: the package's signature does not name its version, so it "
        "cannot be matched to version " +
        utf8_lossy(offered_version));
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
  // Equal precedence is refused too: with 1.2.3 running, a signed and offered 1.2.3+b2 compares as
  // 0 and is not installed.
  if (compare_versions(*parsed, *running) <= 0) {
    return fail("update refused: version " + utf8_lossy(version) +
                " is not newer than the running version " + utf8_lossy(running_version));
  }
  return {};
}

}  // namespace qv
