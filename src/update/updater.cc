/*
 * Replaces the running install with a newer signed release. create() validates the configuration,
 * then check() and install() both fetch the manifest anew through newer_release(). install() keeps
 * a strict order: resolve the directory, read what the relaunch needs, download, verify, unpack
 * into a leased sibling directory, exchange the two, remove the old tree, start the new program.
 * remove_dead_staging_dirs() runs apart from this and finds leftovers by the names StagingDir
 * gives out.
 */
#include "update/updater.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "os/fs.h"
#include "os/lease.h"
#include "os/unique_fd.h"
#include "update/https_get.h"
#include "update/release_manifest.h"
#include "update/semver.h"
#include "update/unpack.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFetchFailed = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kManifestSuffix = "/updates/latest.json";

// A manifest is a few hundred bytes; the cap only keeps a broken server from filling memory.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// The package is held in memory until it is verified, so it never sits in a shared folder.
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

constexpr std::string_view kStagingTag = ".update-";
// create() passes half of this, 3, to get its hex text, and is_staging_name() demands all six
// characters, so the two depend on the same value.
constexpr std::size_t kStagingRandomChars = 6;

// The staging directory of `install_dir`: "<install_dir>.update-" and six letters or digits.
bool is_staging_name(std::string_view name, std::string_view install_name) {
  // For an install named "app", "app.update-1a2b3c" passes: name and tag are cut off in turn and
  // six characters remain. "app2.update-1a2b3c" fails at the tag, so a neighbouring install's
  // staging directory is not matched.
  if (!name.starts_with(install_name)) return false;
  name.remove_prefix(install_name.size());
  if (!name.starts_with(kStagingTag)) return false;
  name.remove_prefix(kStagingTag.size());
  return name.size() == kStagingRandomChars &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c); });
}

// Removes the staging directory, whichever tree it holds by then: the half-unpacked new one
// after a failure, the old one after the swap. It is leased while the install runs, so that
// a start of the app meanwhile leaves it alone, and one that an install killed on the way
// left behind is removed by the next start (remove_dead_staging_dirs).
class StagingDir {
 public:
  StagingDir() = default;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() { remove(); }

  Result<void> create(const fs::path& install_dir) {
    auto made = lease_new_random(
        [&](const std::string& hex) {
          // The path must not end in a slash, which fs::canonical() in install() sees to;
          // otherwise the new directory would land inside the install directory. It is a sibling
          // because a rename works only within one filesystem.
          return install_dir.string() + std::string(kStagingTag) + hex;
        },
        kStagingRandomChars / 2, EntryKind::folder, 0700);
    if (!made) return fail("the staging directory could not be created: " + made.error());
    path_ = std::move(made->path);
    lease_ = std::move(made->lease);
    return {};
  }
  const fs::path& path() const { return path_; }
  // Clearing the path turns a second call into a no-op, so install() can remove the old tree early
  // and the destructor still runs. The lease goes last, or a starting app could take a tree still
  // being deleted for a leftover.
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
    lease_.release();
  }

 private:
  fs::path path_;
  Lease lease_;
};

constexpr std::string_view kNoFolderOfItsOwn =
    "update refused: this copy of QV Studio is not in a folder of its own, so it cannot "
    "replace itself; install the new version the way this one was installed";

std::string package_managed_text(const fs::path& prefix) {
  return "update refused: QV Studio in \"" + prefix.string() +
         "\" was installed by a package manager, which updates this install";
}

// What the default relaunch needs, read before the swap: afterwards /proc/self/exe names
// a deleted file.
struct Relaunch {
  // The bare file name, because it is looked up twice: in the staged tree before the swap and
  // under the install directory after it.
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
  // Each argument ends in a NUL, so the last one is dropped before splitting: "qv\0--x\0" then
  // holds one separator and two arguments, with no empty third.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  for (auto argument : split_text(cmdline, '\0')) relaunch.arguments.emplace_back(argument);
  return relaunch;
}

// ---------------------------------------------------------------------------------------

class UpdaterImpl final : public Updater {
 public:
  UpdaterImpl(UpdateConfig config, MinisignKey key, SemVer current)
      : config_(std::move(config)), key_(key), current_(std::move(current)) {}

  Result<std::optional<UpdateInfo>> check() override {
    auto release = QV_TRY(newer_release());
    if (!release) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(
        UpdateInfo{release->version, config_.current_version, release->notes});
  }

  Result<void> install() override {
    // Two installs at once would exchange the same directory back and forth.
    std::lock_guard lock(install_mutex_);
    // Both refusals come before the first request, so a copy that cannot replace itself downloads
    // nothing.
    if (config_.package_prefix) return fail(package_managed_text(*config_.package_prefix));
    if (config_.install_dir.empty()) return fail(std::string(kNoFolderOfItsOwn));
    auto release = QV_TRY(newer_release());
    if (!release) return fail("No update is available.");

    std::error_code error;
    // Links are resolved because the exchange acts on the last path component: given a link, it
    // would swap the link itself and not the directory behind it.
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
    // Filled only when no hook is set, so further down a set `relaunch` means that the default
    // exec will follow.
    if (!config_.relaunch) relaunch = QV_TRY(current_process());

    auto download = http_get(release->url, config_.allow_http, kMaxPackageBytes, false);
    if (!download) return fail("Download request failed: " + download.error());
    if (download->status >= 400) {
      return fail("Download request failed with status: " + std::to_string(download->status));
    }
    std::string package = std::move(download->body);
    // The buffer verified here is the one unpack() reads, with no file in between that could
    // change. The signed version is compared second because it comes from the comment that
    // verification hands back.
    auto trusted_comment = QV_TRY(verify_package(key_, release->signature, package));
    QV_TRY(check_signed_version(trusted_comment, release->version, config_.current_version));

    StagingDir staging;
    QV_TRY(staging.create(install_dir));
    {
      // Unpacking, the executable check, the mode change and the flush all go through this one
      // descriptor, so they act on the same directory. It is closed at the end of the block,
      // before the exchange.
      UniqueFd root(
          ::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (root.get() < 0) {
        return fail("the staging directory cannot be opened: " + os_error_text(errno));
      }
      if (auto ok = unpack(root.get(), package); !ok) {
        return fail("the update package could not be unpacked: " + ok.error());
      }
      // Swapping with a temporary gives the memory back, up to 1 GiB of it; clear() would normally
      // keep the capacity.
      std::string().swap(package);
      if (relaunch) {
        // A package without the program has to be refused while the old tree is still in place.
        // Links are not followed, so the entry itself must be a regular file that its owner may
        // execute.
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

    // The exchange is atomic: there is no moment at which the install path names nothing or half a
    // tree.
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, install_dir.c_str(),
                    RENAME_EXCHANGE) != 0) {
      return fail("the update could not be installed: " + os_error_text(errno));
    }
    // The swap is done; a folder that cannot be flushed does not undo it.
    (void)fsync_directory(install_dir.parent_path());
    // Must happen before the exec: a successful execv() runs no destructors, so ~StagingDir()
    // would not get to delete the old tree.
    staging.remove();  // now the old version

    if (config_.relaunch) {
      config_.relaunch(config_.install_dir);
      return {};
    }
    fs::path program = install_dir / relaunch->executable_name;
    // These pointers lead into the strings of `relaunch`, which must stay unchanged until execv();
    // the array has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& argument : relaunch->arguments) argv.push_back(argument.data());
    if (argv.empty()) argv.push_back(relaunch->executable_name.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv() failed, since it does not return on success. The new tree is in
    // place by then, and the message says so.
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
    auto release = parse_manifest(response->body, config_.platform);
    if (!release) return failed(release.error());
    // The manifest parser reads no URL; the package must be one we would fetch.
    auto package_url = parse_url(release->url);
    if (!package_url || !scheme_allowed(*package_url, config_.allow_http)) {
      return failed("the package URL \"" + utf8_lossy(release->url) + "\" is not an https URL");
    }
    // Equal counts as not newer: running 1.2.0, an offer of 1.2.0 or 1.1.9 yields none, so
    // install() does not go backwards.
    if (compare_versions(release->parsed, current_) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }

  const UpdateConfig config_;
  const MinisignKey key_;
  const SemVer current_;
  std::mutex install_mutex_;
};

}  // namespace

Result<std::unique_ptr<Updater>> Updater::create(UpdateConfig config) {
  // Initialised once per process, however many updaters are created. A failure is remembered and
  // not retried, so later calls fail as well.
  static std::once_flag libraries_ready;
  static bool libraries_ok = false;
  std::call_once(libraries_ready, [] {
    // sodium_init() returns 1 when it was already initialised, so only a negative value is an
    // error.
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
  auto key = QV_TRY(parse_public_key(config.public_key));
  auto current = parse_version(config.current_version);
  if (!current) {
    return fail("the running version \"" + config.current_version + "\" is not semver");
  }
  if (config.platform.empty()) return fail("the update platform is not set");
  return std::unique_ptr<Updater>(
      std::make_unique<UpdaterImpl>(std::move(config), key, std::move(*current)));
}

void remove_dead_staging_dirs(const fs::path& install_dir, const std::atomic<bool>& stop) {
  if (install_dir.empty()) return;
  std::error_code error;
  // Resolved as in install(), since staging directories are named after the real directory and lie
  // beside it, not beside a link that leads to it.
  const fs::path canonical = fs::canonical(install_dir, error);
  if (error) return;
  const std::string install_name = canonical.filename().string();
  remove_leftovers_in(
      canonical.parent_path(), EntryKind::folder,
      [&](std::string_view name) { return is_staging_name(name, install_name); }, stop);
}

}  // namespace qv
