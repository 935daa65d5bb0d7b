// Self-update: a signed release manifest read over https, a package verified with the
// configured minisign (Ed25519) public key before a byte of it is unpacked, the install
// directory swapped for the new one in one step, and a relaunch.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/minisign.h"  // check_signed_version, for callers of the updater

namespace qv {

struct UpdateConfig {
  std::string endpoint;                   // https URL of "/updates/latest.json"
  std::string public_key;                 // base64 of the minisign public key file (152 characters)
  std::string current_version;            // "0.1.0"
  std::string platform = "linux-x86_64";  // the manifest's "platforms" entry we read
  // The directory that is replaced; empty when the app is not in a folder of its own
  // (binaries copied among other programs), and install() then refuses.
  std::filesystem::path install_dir;
  // Set when the app is installed in a prefix (/usr from a package): its files belong to
  // whoever installed them, so install() refuses and that package manager updates it.
  std::optional<std::filesystem::path> package_prefix;
  // Test builds only: allow an http endpoint (a loopback server).
  bool allow_http = false;
  // Starts the new version; by default execs install_dir/<running executable's name>.
  std::function<void(const std::filesystem::path& install_dir)> relaunch;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
};

class Updater {
 public:
  // Fails when the configuration is unusable (endpoint not https, key not a valid minisign
  // Ed25519 public key of 152 base64 characters, version not semver).
  static Result<std::unique_ptr<Updater>> create(UpdateConfig config);
  virtual ~Updater() = default;

  // The newer version the manifest offers, or none.
  virtual Result<std::optional<UpdateInfo>> check() = 0;
  // Checks again, downloads, verifies, installs and relaunches (refused at once in a
  // package's prefix or without a folder of its own). Returns only on failure
  // (or after the relaunch hook returned, in tests); a failure leaves the installation as
  // it was and removes every staging file.
  virtual Result<void> install() = 0;
};

// Removes the staging directories beside `install_dir` ("<install_dir>.update-XXXXXX") that
// no running install holds: what an install killed on the way left. A large folder's removal
// stops early once `stop` is set.
void remove_dead_staging_dirs(const std::filesystem::path& install_dir,
                              const std::atomic<bool>& stop);

}  // namespace qv
