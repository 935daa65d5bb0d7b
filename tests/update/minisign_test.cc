/*
 * Runs parse_public_key, verify_package and check_signed_version over tables of inputs and
 * compares their results or error texts exactly. Keys and signature files are made here with
 * libsodium in minisign's format: a Signer signs bytes, sign() gathers the two signatures of a
 * package in a Minisig, and its text() writes the file. Because a Minisig stays in parts until
 * then, a case can spoil one part and leave the others valid. The Minisign fixture starts
 * libsodium before its tests and owns the keys they share; the SignedVersion test uses neither.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace qv {
namespace {

// Only the beginning of the message: each refused key adds its own ending. The two texts below are
// whole messages, the first for input that is not in the signature format, the second for a
// well-formed signature that does not verify.
constexpr std::string_view kBadKey = "the update public key is not a minisign Ed25519 public key";
constexpr std::string_view kNotASignature =
    "the update package's signature is not a valid minisign signature";
constexpr std::string_view kMismatch =
    "the update package's signature does not match the configured key";

std::string base64(std::string_view bytes) {
  // The macro counts the terminating NUL: a 42-byte key record needs 56 characters and the NUL, 57
  // in all.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string hex(std::string_view bytes) {
  // Two digits for each byte and the NUL that libsodium writes: an 8-byte key id takes 17, and the
  // last is dropped again.
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  text.pop_back();
  return text;
}

template <std::size_t N>
std::string_view bytes_of(const std::array<unsigned char, N>& array) {
  // A view into the array, not a copy, so it must not outlive the array. Callers that keep the
  // bytes make a string of them.
  return {reinterpret_cast<const char*>(array.data()), N};
}

// A minisign key pair made from a fixed seed, so every run signs alike; the key id is
// chosen freely, as minisign picks it at random.
class Signer {
 public:
  // The seed is one byte repeated, so signers with different seed bytes have different keys. The
  // key id plays no part in making the key, which lets two signers share an id.
  Signer(unsigned char seed_byte, std::string key_id) : key_id_(std::move(key_id)) {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
  }

  const std::string& key_id() const { return key_id_; }
  std::string public_key() const { return std::string(bytes_of(public_key_)); }

  // The public key file as minisign writes it.
  std::string key_file() const {
    // The second line encodes "Ed", the 8-byte id and the 32-byte key, 42 bytes, as 56 characters
    // without padding.
    return "untrusted comment: minisign public key " + hex(key_id_) + "\n" +
           base64("Ed" + key_id_ + public_key()) + "\n";
  }

  std::string sign(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> signature;
    // Ed25519 signatures are deterministic and 64 bytes long, so the length is not asked for (the
    // null argument) and equal messages give equal signatures.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key_.data());
    return std::string(bytes_of(signature));
  }

 private:
  std::string key_id_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_;
};

// The parts of a .minisig file, each to be spoiled on its own.
struct Minisig {
  std::string algorithm;  // "ED": the BLAKE2b-512 hash of the file is signed; "Ed": the file
  std::string key_id;
  std::string signature;
  std::string comment;
  std::string global_signature;  // of the signature followed by the trusted comment

  // Writes the four lines of the file from the fields as they stand, without checking lengths, so
  // that a field spoiled by a test reaches the verifier. Unspoiled, the second line holds 2 + 8 +
  // 64 = 74 bytes.
  std::string text() const {
    return "untrusted comment: signature from minisign secret key\n" +
           base64(algorithm + key_id + signature) + "\ntrusted comment: " + comment + "\n" +
           base64(global_signature) + "\n";
  }
};

// Whether the hash of the package is signed or the package itself.
enum class Form { prehashed, legacy };

Minisig sign(const Signer& signer, std::string_view package, const std::string& comment,
             Form form = Form::prehashed) {
  Minisig minisig{form == Form::prehashed ? "ED" : "Ed", signer.key_id(), "", comment, ""};
  std::string message(package);
  if (form == Form::prehashed) {
    // The largest digest is 64 bytes, which is BLAKE2b-512; the null key at the end of the call
    // makes it a plain hash.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                       nullptr, 0);
    message = bytes_of(digest);
  }
  minisig.signature = signer.sign(message);
  // Needs the package's signature, so it comes second. It covers that signature followed by the
  // comment, which ties the two together: changing either one breaks it.
  minisig.global_signature = signer.sign(minisig.signature + comment);
  return minisig;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. With "\n" replaced by "\r\n" in "a\nb", the match
  // at 1 is followed by a search from 3, so the new "\n" is not found again. An empty from would
  // match for ever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class Minisign : public ::testing::Test {
 protected:
  // Runs once, before gtest constructs the first fixture object, so libsodium is started when the
  // signers below make their keys.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  // Must stay declared before impostor_, which reads its key id: members are initialized in the
  // order of their declaration.
  const Signer release_{1, "\x01\x23\x45\x67\x89\xAB\xCD\xEF"};
  const Signer stranger_{2, "\xFE\xDC\xBA\x98\x76\x54\x32\x10"};
  // Another key that claims the release key's id.
  const Signer impostor_{3, release_.key_id()};
};

TEST_F(Minisign, ReadsTheConfiguredPublicKey) {
  // The 42 bytes inside the key line: the algorithm "Ed", 8 bytes of id and 32 of key. The length
  // and algorithm cases below cut, extend or overwrite this string.
  const std::string record = "Ed" + release_.key_id() + release_.public_key();
  // The configured value is the base64 of the whole key file, whose second line is base64 too, so
  // a case can break either layer.
  auto configured = [](const std::string& key_file) { return base64(key_file); };
  struct Case {
    const char* what;
    std::string configured;
    std::string error;  // empty: the release key
  };
  // The error endings tell how far parsing came: the outer base64, then the two-line form of the
  // file, then the record in the key line. White space after the outer base64 is accepted, but a
  // line break within it is not. The key file is 113 bytes, which leaves 2 over after groups of 3,
  // so its base64 ends in one "=" for the padding case to remove.
  const Case cases[] = {
      // valid
      {"the key file as minisign writes it", configured(release_.key_file()), ""},
      {"white space after the base64", configured(release_.key_file()) + "\n \t\r\n", ""},
      {"no final line break", configured("untrusted comment: k\n" + base64(record)), ""},
      {"CRLF line ends", configured("untrusted comment: k\r\n" + base64(record) + "\r\n"), ""},
      {"empty untrusted comment", configured("untrusted comment:\n" + base64(record) + "\n"), ""},
      // invalid
      {"nothing", "", ": not a minisign public key file"},
      {"the key file itself", release_.key_file(), ": not base64 text"},
      {"base64 wrapped over lines", configured(release_.key_file()).insert(20, "\n"),
       ": not base64 text"},
      {"padding dropped", replace_all(configured(release_.key_file()), "=", ""),
       ": not base64 text"},
      {"the key line alone", configured(base64(record) + "\n"), ": not a minisign public key file"},
      {"another comment", configured("trusted comment: k\n" + base64(record) + "\n"),
       ": not a minisign public key file"},
      {"an empty line after the key", configured(release_.key_file() + "\n"),
       ": not a minisign public key file"},
      {"a third line", configured(release_.key_file() + base64(record) + "\n"),
       ": not a minisign public key file"},
      {"key line not base64", configured("untrusted comment: k\nRWQ!\n"),
       ": the key line is not a 42-byte Ed25519 key record"},
      {"space after the key line", configured("untrusted comment: k\n" + base64(record) + " \n"),
       ": the key line is not a 42-byte Ed25519 key record"},
      {"41-byte record", configured("untrusted comment: k\n" + base64(record.substr(0, 41)) + "\n"),
       ": the key line is not a 42-byte Ed25519 key record"},
      {"43-byte record", configured("untrusted comment: k\n" + base64(record + "x") + "\n"),
       ": the key line is not a 42-byte Ed25519 key record"},
      {"signature algorithm",
       configured("untrusted comment: k\n" + base64("ED" + record.substr(2)) + "\n"),
       ": the key line is not a 42-byte Ed25519 key record"},
      {"unknown algorithm",
       configured("untrusted comment: k\n" + base64("XY" + record.substr(2)) + "\n"),
       ": the key line is not a 42-byte Ed25519 key record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = parse_public_key(c.configured);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error();
      // Id and key are compared separately, so a parser that split the record at the wrong place
      // would fail here.
      EXPECT_EQ(bytes_of(key->key_id), release_.key_id());
      EXPECT_EQ(bytes_of(key->key), release_.public_key());
    } else {
      // A key accepted against expectation shows up as "parsed" in the failure, as there is no
      // error text to read then.
      EXPECT_EQ(key ? "parsed" : key.error(), std::string(kBadKey) + c.error);
    }
  }
}

TEST_F(Minisign, VerifiesThePackageAndReturnsTheTrustedComment) {
  // The explicit length carries the bytes past the NUL after "qv-studio", where a C string would
  // end: 9 + 1 + 1 + 8 and the literal's own final NUL make 20.
  const std::string package = std::string("qv-studio\0\xFF package", 20);
  const std::string comment = "timestamp:1700000000\tfile:qv.tar.gz\thashed\tversion:0.2.0";
  const std::string text = sign(release_, package, comment).text();
  // The base64 form as a manifest writer might wrap it.
  std::string wrapped = base64(text);
  // Lines of 76 characters: the first break goes in at 76, and the next is due 76 characters after
  // its two bytes, at 154, hence steps of 78.
  for (std::size_t at = 76; at < wrapped.size(); at += 78) wrapped.insert(at, "\r\n");
  struct Case {
    const char* what;
    std::string field;
    std::string package;
    std::string comment;
  };
  // The signature may come as the file's text or as the base64 of it, and unlike the configured
  // key that base64 may be wrapped over lines. Both forms must also work for an empty package.
  const Case cases[] = {
      {"prehashed", text, package, comment},
      {"legacy", sign(release_, package, comment, Form::legacy).text(), package, comment},
      {"base64 of the file", base64(text), package, comment},
      {"base64 wrapped over lines", wrapped, package, comment},
      {"CRLF line ends", replace_all(text, "\n", "\r\n"), package, comment},
      {"no final line break", text.substr(0, text.size() - 1), package, comment},
      {"empty package", sign(release_, "", comment).text(), "", comment},
      {"empty package, legacy", sign(release_, "", comment, Form::legacy).text(), "", comment},
      {"empty trusted comment", sign(release_, package, "").text(), package, ""},
      {"comment of any text", sign(release_, package, " a\t\tcaf\xC3\xA9 trusted comment: ").text(),
       package, " a\t\tcaf\xC3\xA9 trusted comment: "},
  };
  auto key = parse_public_key(base64(release_.key_file()));
  ASSERT_TRUE(key) << key.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto verified = verify_package(*key, c.field, c.package);
    ASSERT_TRUE(verified) << verified.error();
    // The comment must come back byte for byte: leading and trailing spaces, tabs and even the
    // words "trusted comment:" within it are part of it.
    EXPECT_EQ(*verified, c.comment);
  }
}

TEST_F(Minisign, RefusesMalformedSignaturesAndEveryMismatch) {
  const std::string package = "the package";
  const std::string comment = "file:qv.tar.gz\tversion:0.2.0";
  const Minisig good = sign(release_, package, comment);
  // Changes a copy of the good signature and writes it out without signing again, so that only the
  // change itself can be the reason for the refusal.
  auto spoiled = [&](auto change) {
    Minisig minisig = good;
    change(minisig);
    return minisig.text();
  };
  const std::string text = good.text();
  struct Case {
    const char* what;
    std::string field;
    std::string package;
    std::string_view error;
  };
  // Cases that break the form of the file expect kNotASignature, and those that keep the form but
  // not the match expect kMismatch. To drop the global signature, the search for a line break
  // starts at size - 2, before the final one, and so finds the end of the trusted comment's line.
  const Case cases[] = {
      // Not a minisign signature at all.
      {"nothing", "", package, kNotASignature},
      {"a word", "hello", package, kNotASignature},
      {"the public key file", release_.key_file(), package, kNotASignature},
      {"text after the base64", base64(text) + "!", package, kNotASignature},
      {"a line break before the text", "\n" + text, package, kNotASignature},
      {"no global signature", text.substr(0, text.rfind('\n', text.size() - 2) + 1), package,
       kNotASignature},
      {"an empty line at the end", text + "\n", package, kNotASignature},
      {"a line added", text + "x\n", package, kNotASignature},
      {"trusted comment without its space",
       replace_all(text, "trusted comment: ", "trusted comment:"), package, kNotASignature},
      {"untrusted comment line missing", text.substr(text.find('\n') + 1), package, kNotASignature},
      {"signature line not base64", std::string(text).replace(text.find('\n') + 1, 1, "!"), package,
       kNotASignature},
      {"signature a byte short", spoiled([](Minisig& m) { m.signature.pop_back(); }), package,
       kNotASignature},
      {"signature a byte long", spoiled([](Minisig& m) { m.signature += 'x'; }), package,
       kNotASignature},
      {"key id a byte short", spoiled([](Minisig& m) { m.key_id.pop_back(); }), package,
       kNotASignature},
      {"unknown algorithm", spoiled([](Minisig& m) { m.algorithm = "EE"; }), package,
       kNotASignature},
      {"algorithm in lower case", spoiled([](Minisig& m) { m.algorithm = "ed"; }), package,
       kNotASignature},
      {"global signature a byte short", spoiled([](Minisig& m) { m.global_signature.pop_back(); }),
       package, kNotASignature},
      {"global signature a byte long", spoiled([](Minisig& m) { m.global_signature += 'x'; }),
       package, kNotASignature},
      // Well formed, but not the release key's signature of this package and comment.
      {"another key", sign(stranger_, package, comment).text(), package, kMismatch},
      {"another key with the release key's id", sign(impostor_, package, comment).text(), package,
       kMismatch},
      {"key id changed", spoiled([&](Minisig& m) { m.key_id = stranger_.key_id(); }), package,
       kMismatch},
      {"a byte of the package changed", text, "the packagf", kMismatch},
      {"package cut short", text, "the packag", kMismatch},
      {"package with a byte more", text, "the package\n", kMismatch},
      {"empty package", text, "", kMismatch},
      {"signature of another package", sign(release_, "another", comment).text(), package,
       kMismatch},
      {"prehashed signature marked legacy", spoiled([](Minisig& m) { m.algorithm = "Ed"; }),
       package, kMismatch},
      {"legacy signature marked prehashed",
       [&] {
         // The marker decides which bytes the signature is checked against. This one was made over
         // the package itself, so it does not fit the hash that "ED" stands for; the case before
         // it is the reverse.
         Minisig legacy = sign(release_, package, comment, Form::legacy);
         legacy.algorithm = "ED";
         return legacy.text();
       }(),
       package, kMismatch},
      {"trusted comment changed",
       spoiled([](Minisig& m) { m.comment = "file:qv.tar.gz\tversion:9.9.9"; }), package,
       kMismatch},
      {"trusted comment with a space more", spoiled([](Minisig& m) { m.comment += ' '; }), package,
       kMismatch},
      {"trusted comment emptied", spoiled([](Minisig& m) { m.comment.clear(); }), package,
       kMismatch},
      // Another release's comment with the global signature that binds it there.
      {"comment moved over from another signature", spoiled([&](Minisig& m) {
         // Both signatures here come from the release key, but the global one covers the signature
         // of "another" and not the one left in m, so the comment cannot be carried over.
         Minisig other = sign(release_, "another", "version:9.9.9");
         m.comment = other.comment;
         m.global_signature = other.global_signature;
       }),
       package, kMismatch},
      {"global signature of another key",
       spoiled([&](Minisig& m) { m.global_signature = stranger_.sign(m.signature + m.comment); }),
       package, kMismatch},
      {"global signature zeroed",
       spoiled([](Minisig& m) { m.global_signature.assign(crypto_sign_BYTES, '\0'); }), package,
       kMismatch},
  };
  auto key = parse_public_key(base64(release_.key_file()));
  ASSERT_TRUE(key) << key.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto verified = verify_package(*key, c.field, c.package);
    // An accepted package would show as "verified: " and its comment, which never equals an
    // expected error.
    EXPECT_EQ(verified ? "verified: " + *verified : verified.error(), c.error);
  }
}

// The cases the update tests do not reach: versions that are not semver, bytes that are
// not UTF-8, and numbers beyond 64 bits.
TEST(SignedVersion, IsTheOfferedSemverAndNewerThanTheRunningOne) {
  struct Case {
    const char* comment;
    const char* offered;
    const char* running;
    const char* error;  // empty: accepted
  };
  // The order of the checks shows in the errors: signed against offered version, then the signed
  // version's form, then the running version's. Numbers are compared by value at any length:
  // 100000000000000000000, with 21 digits, is newer than 99999999999999999999, with 20, though it
  // sorts first as text, and rc.10 follows rc.9. Build metadata does not count, so 2.0.0+b2 is not
  // newer than 2.0.0+b1. Bytes that are not UTF-8 are replaced in the message, each here by the
  // three bytes EF BF BD.
  const Case cases[] = {
      {"version:100000000000000000000.0.0", "100000000000000000000.0.0", "99999999999999999999.9.9",
       ""},
      {"file:x\tversion:2.0.0-rc.10\thashed", "2.0.0-rc.10", "2.0.0-rc.9", ""},
      {"version:99999999999999999999.0.0", "99999999999999999999.0.0", "100000000000000000000.0.0",
       "update refused: version 99999999999999999999.0.0 is not newer than the running version "
       "100000000000000000000.0.0"},
      {"version:2.0.0+b2", "2.0.0+b2", "2.0.0+b1",
       "update refused: version 2.0.0+b2 is not newer than the running version 2.0.0+b1"},
      {"version:1.2", "1.2", "1.0.0",
       "update refused: the package's signed version \"1.2\" is not semver"},
      {"version:v2.0.0", "v2.0.0", "1.0.0",
       "update refused: the package's signed version \"v2.0.0\" is not semver"},
      {"version:2.0.0", "2.0.0", "2.0", "the running version \"2.0\" is not semver"},
      {"version:2.0.0", "2.0.0", "", "the running version \"\" is not semver"},
      // The offer is matched first, whatever the texts are.
      {"version:x", "y", "z", "update refused: the package is signed for version x, not y"},
      {"version:2.0.0", "2.0.0 ", "1.0.0",
       "update refused: the package is signed for version 2.0.0, not 2.0.0 "},
      // What is not UTF-8 reaches the page as U+FFFD.
      {"version:1.0.\xFF", "1.0.\xFF", "1.0.0",
       "update refused: the package's signed version \"1.0.\xEF\xBF\xBD\" is not semver"},
      {"version:2.0.\xFF", "2.0.0", "1.0.0",
       "update refused: the package is signed for version 2.0.\xEF\xBF\xBD, not 2.0.0"},
      {"", "2.0.\xC3", "1.0.0",
       "update refused: the package's signature does not name its version, so it cannot be "
       "matched to version 2.0.\xEF\xBF\xBD"},
      {"version:2.0.0", "2.0.0", "1.0.\xFF",
       "the running version \"1.0.\xEF\xBF\xBD\" is not semver"},
  };
  for (const auto& c : cases) {
    // These cases have no label, so the three inputs name the one that failed.
    SCOPED_TRACE(std::string(c.comment) + " / " + c.offered + " / " + c.running);
    auto checked = check_signed_version(c.comment, c.offered, c.running);
    // The conditional yields a std::string, so the comparison with the expected C string goes by
    // content and not by address.
    EXPECT_EQ(checked ? "" : checked.error(), c.error);
  }
}

}  // namespace
}  // namespace qv
