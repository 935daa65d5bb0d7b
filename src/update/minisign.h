// minisign (Ed25519) public keys and signatures: parsing the key and .minisig files,
// verifying a package against both the signature and the global signature that binds the
// trusted comment to it, and matching the version that comment names to the offer.
//
// libsodium must be initialised (sodium_init) before a package is verified.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

struct MinisignKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 32> key;  // crypto_sign_PUBLICKEYBYTES
};

// `configured` is base64 of the whole public key file (comment line and key line).
Result<MinisignKey> parse_public_key(std::string_view configured);

// The package's trusted comment, once both signatures verify. `signature_field` is the
// .minisig file as text or as base64 of it.
Result<std::string> verify_package(const MinisignKey& key, std::string_view signature_field,
                                   std::string_view package);

// Whether a package whose signature and trusted comment verified may replace the running
// version: the comment must name, as a "version:1.2.3" token, exactly the version the
// manifest offers, and that version must be newer than the running one. Packages of
// releases that did not sign their version are refused.
Result<void> check_signed_version(std::string_view trusted_comment,
                                  std::string_view offered_version,
                                  std::string_view running_version);

}  // namespace qv
