#include "update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kFetchFailed = "Could not fetch a valid release JSON from the remote: ";

fs::path release_script() {
  // This file is tests/update/updater_test.cc in the source tree.
  return fs::absolute(__FILE__).parent_path().parent_path().parent_path() / "scripts" /
         "release.sh";
}

// Runs a program found on PATH with no input and no standard output; throws unless it
// exits with status 0.
void run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " " + args[1] + " failed");
  }
}

std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Serves the files under a folder over HTTP/1.1 on 127.0.0.1, one connection at a time;
// anything else is a 404.
class LoopbackServer {
 public:
  explicit LoopbackServer(fs::path root) : root_(std::move(root)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listen_fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      respond(client);
      close(client);
    }
  }

  void respond(int client) {
    timeval timeout{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string line = request.substr(0, request.find("\r\n"));
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));
    std::string body;
    bool found = false;
    if (line.starts_with("GET /") && target.find("..") == std::string::npos) {
      fs::path file = root_ / target.substr(1);
      std::error_code error;
      if (fs::is_regular_file(file, error)) {
        try {
          body = read_file(file);
          found = true;
        } catch (const std::exception&) {
        }
      }
    }
    std::string response = std::string("HTTP/1.1 ") + (found ? "200 OK" : "404 Not Found") +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  fs::path root_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A file, a symbolic link ('l', `content` is the target) or a folder ('d').
struct Node {
  std::string path;
  std::string content;
  char kind = 'f';
  fs::perms mode = fs::perms(0644);
};

void make_tree(const fs::path& root, const std::vector<Node>& nodes) {
  fs::create_directories(root);
  for (const auto& node : nodes) {
    fs::path path = root / node.path;
    fs::create_directories(path.parent_path());
    if (node.kind == 'l') {
      fs::create_symlink(node.content, path);
    } else if (node.kind == 'd') {
      fs::create_directory(path);
    } else {
      write_file(path, node.content);
      fs::permissions(path, node.mode);
    }
  }
}

// Everything that tells two trees apart: names, kinds, permissions, contents, link targets.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    auto mode = std::to_string(static_cast<int>(entry.symlink_status().permissions()));
    if (entry.is_symlink()) {
      entries[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "dir " + mode;
    } else {
      entries[name] = "file " + mode + " " + read_file(entry.path());
    }
  }
  return entries;
}

// An archive entry for hand-made packages: 'f' file, 'd' folder, 'l' symbolic link, 'h'
// hard link, 'c' character device; `content` is the data or the link target.
struct ArchiveEntry {
  char kind;
  std::string path;
  std::string content;
};

void write_archive(const fs::path& file, const std::vector<ArchiveEntry>& entries) {
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  if (archive_write_open_filename(out, file.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(out));
  }
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_perm(entry, item.kind == 'd' ? 0755 : 0644);
    switch (item.kind) {
      case 'f':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.content.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(out));
    }
    if (item.kind == 'f') archive_write_data(out, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(updates_dir_);
    public_key_ = make_key_pair("release");
    make_tree(install_dir_, {{"qv", "old binary\n", 'f', fs::perms(0755)},
                             {"lib/data.txt", "old data\n"},
                             {"old-only.txt", "dropped by the update\n"}});
    fs::permissions(install_dir_, fs::perms(0750));
    before_ = snapshot(install_dir_);
  }

  // A password-less key pair in the temp folder; returns the public key as configured.
  std::string make_key_pair(const std::string& name) {
    run_tool({"minisign", "-G", "-W", "-p", key_path(name, ".pub"), "-s", key_path(name, ".sec")});
    return base64(read_file(key_path(name, ".pub")));
  }
  std::string key_path(const std::string& name, const std::string& suffix) const {
    return (temp_ / (name + suffix)).string();
  }

  UpdateConfig config(const std::string& current = "0.1.0") {
    UpdateConfig config;
    config.endpoint = server_.url("/updates/latest.json");
    config.public_key = public_key_;
    config.current_version = current;
    config.install_dir = install_dir_;
    config.allow_http = true;
    config.relaunch = [this](const fs::path& dir) { relaunched_.push_back(dir); };
    return config;
  }

  std::unique_ptr<Updater> updater(const std::string& current = "0.1.0") {
    auto created = Updater::create(config(current));
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }

  // Packs and signs `tree` with scripts/release.sh; returns the package path.
  fs::path release(const fs::path& tree, const std::string& version,
                   std::optional<std::string> notes = std::nullopt) {
    std::vector<std::string> args = {"bash",
                                     release_script().string(),
                                     tree.string(),
                                     version,
                                     server_.url("/updates"),
                                     key_path("release", ".sec"),
                                     updates_dir_.string()};
    if (notes) args.push_back(*notes);
    run_tool(args);
    return updates_dir_ / ("qv-studio-" + version + "-linux-x86_64.tar.gz");
  }

  // Signs `file` with minisign (prehashed unless `legacy`) and `trusted_comment`, or
  // minisign's own comment, which names no version, when it is empty; returns the .minisig
  // text.
  std::string sign(const fs::path& file, const std::string& key = "release", bool legacy = false,
                   const std::string& trusted_comment = "qv-studio version:0.2.0") {
    fs::path signature = file.string() + "." + key + ".minisig";
    std::vector<std::string> args = {"minisign", "-S",          "-s", key_path(key, ".sec"),
                                     "-m",       file.string(), "-x", signature.string()};
    if (legacy) args.insert(args.begin() + 2, "-l");
    if (!trusted_comment.empty()) {
      args.push_back("-t");
      args.push_back(trusted_comment);
    }
    run_tool(args);
    return read_file(signature);
  }

  void write_manifest(const std::string& version, const std::string& package_url,
                      const std::string& signature) {
    write_file(updates_dir_ / "latest.json",
               "{\"version\": " + json_string(version) +
                   ", \"platforms\": {\"linux-x86_64\": {\"url\": " + json_string(package_url) +
                   ", \"signature\": " + json_string(signature) + "}}}");
  }
  std::string package_url(const fs::path& package) const {
    return server_.url("/updates/" + package.filename().string());
  }

  // The new version's tree: changed, added and removed files, a link, a hard link and an
  // empty folder.
  fs::path new_tree(const std::string& name = "v2", const std::string& marker = "new") {
    fs::path tree = temp_ / name;
    make_tree(tree, {{"qv", marker + " binary\n", 'f', fs::perms(0755)},
                     {"lib/data.txt", marker + " data\n"},
                     {"share/readme.md", "# " + marker + "\n", 'f', fs::perms(0600)},
                     {"current", "lib/data.txt", 'l'},
                     {"plugins", "", 'd'}});
    fs::create_hard_link(tree / "lib/data.txt", tree / "lib/data-copy.txt");
    return tree;
  }

  // Staging folders beside the install directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      auto name = entry.path().filename().string();
      if (name.starts_with("app.update-")) names.push_back(name);
    }
    return names;
  }

  void expect_untouched() {
    EXPECT_EQ(snapshot(install_dir_), before_);
    EXPECT_EQ(fs::status(install_dir_).permissions(), fs::perms(0750));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(relaunched_.empty());
  }

  TempDir temp_;
  fs::path www_ = temp_ / "www";
  fs::path updates_dir_ = www_ / "updates";
  fs::path install_dir_ = temp_ / "app";
  LoopbackServer server_{www_};
  std::string public_key_;
  std::map<std::string, std::string> before_;
  std::vector<fs::path> relaunched_;
};

TEST_F(UpdaterTest, CreateValidatesTheConfiguration) {
  // The 42-byte key record of the good key, to build broken keys from.
  std::string key_file = read_file(key_path("release", ".pub"));
  std::string key_line = key_file.substr(key_file.find('\n') + 1);
  std::string record(42, '\0');
  std::size_t record_size = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(record.data()), record.size(),
                              key_line.data(), key_line.size(), "\n", &record_size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(record_size, 42u);
  auto key_with_record = [](const std::string& bytes) {
    return base64("untrusted comment: minisign public key\n" + base64(bytes) + "\n");
  };
  struct Case {
    const char* what;
    std::function<void(UpdateConfig&)> change;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"test configuration", [](UpdateConfig&) {}, ""},
      {"https endpoint",
       [](UpdateConfig& c) {
         c.allow_http = false;
         c.endpoint = "https://updates.example/updates/latest.json";
       },
       ""},
      {"pre-release running version", [](UpdateConfig& c) { c.current_version = "1.0.0-rc.1+b7"; },
       ""},
      {"http endpoint outside test builds", [](UpdateConfig& c) { c.allow_http = false; }, "https"},
      {"ftp endpoint", [](UpdateConfig& c) { c.endpoint = "ftp://127.0.0.1/updates/latest.json"; },
       "https"},
      {"not a URL", [](UpdateConfig& c) { c.endpoint = "updates/latest.json"; }, "not a URL"},
      {"wrong path", [](UpdateConfig& c) { c.endpoint = "http://127.0.0.1/updates/latest.xml"; },
       "/updates/latest.json"},
      {"key not base64", [](UpdateConfig& c) { c.public_key = "not base64!"; }, "public key"},
      {"empty key", [](UpdateConfig& c) { c.public_key = ""; }, "public key"},
      {"key text without comment line",
       [&](UpdateConfig& c) { c.public_key = base64(base64(record) + "\n"); }, "public key"},
      {"short key record",
       [&](UpdateConfig& c) { c.public_key = key_with_record(record.substr(0, 41)); },
       "public key"},
      {"key of another algorithm",
       [&](UpdateConfig& c) { c.public_key = key_with_record("XY" + record.substr(2)); },
       "public key"},
      {"two-part version", [](UpdateConfig& c) { c.current_version = "0.1"; }, "semver"},
      {"four-part version", [](UpdateConfig& c) { c.current_version = "0.1.0.0"; }, "semver"},
      {"leading zero", [](UpdateConfig& c) { c.current_version = "0.01.0"; }, "semver"},
      {"empty pre-release", [](UpdateConfig& c) { c.current_version = "0.1.0-"; }, "semver"},
      {"v prefix", [](UpdateConfig& c) { c.current_version = "v0.1.0"; }, "semver"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    UpdateConfig changed = config();
    test.change(changed);
    auto created = Updater::create(changed);
    if (*test.error == '\0') {
      EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    } else {
      ASSERT_FALSE(created.ok());
      EXPECT_NE(created.error().find(test.error), std::string::npos) << created.error();
    }
  }
}

TEST_F(UpdaterTest, CheckOffersOnlyNewerVersions) {
  struct Case {
    const char* running;
    const char* offered;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.0", "0.1.0", false},
      {"0.1.0", "0.1.1", true},
      {"0.1.0", "0.0.9", false},
      {"0.9.0", "0.10.0", true},  // numbers, not text
      {"1.9.9", "2.0.0", true},
      {"2.0.0", "1.99.99", false},
      {"1.0.0-beta", "1.0.0", true},  // a pre-release precedes its release
      {"1.0.0", "1.0.0-rc.1", false},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},  // numeric identifiers rank lowest
      {"1.0.0-beta", "1.0.0-alpha", false},
      {"1.0.0", "1.0.0+build.2", false},  // build metadata does not count
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.running) + " -> " + test.offered);
    write_manifest(test.offered, server_.url("/updates/none.tar.gz"), "unused");
    auto checked = updater(test.running)->check();
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_EQ(checked->has_value(), test.newer);
    if (test.newer) {
      EXPECT_EQ((*checked)->version, test.offered);
      EXPECT_EQ((*checked)->current_version, test.running);
    }
  }
}

TEST_F(UpdaterTest, NotesAreReportedOnlyWhenTheManifestHasThem) {
  fs::path tree = new_tree();
  const std::string notes = "Faster \"export\"\n\t- fixed C:\\ paths";
  release(tree, "0.2.0", notes);
  auto with_notes = updater()->check();
  ASSERT_TRUE(with_notes.ok()) << with_notes.error();
  ASSERT_TRUE(with_notes->has_value());
  EXPECT_EQ((*with_notes)->notes, notes);

  release(tree, "0.2.0");
  auto without_notes = updater()->check();
  ASSERT_TRUE(without_notes.ok()) << without_notes.error();
  ASSERT_TRUE(without_notes->has_value());
  EXPECT_EQ((*without_notes)->notes, std::nullopt);
}

TEST_F(UpdaterTest, SameVersionIsNoUpdate) {
  release(new_tree(), "0.1.0");
  auto subject = updater();
  auto checked = subject->check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_FALSE(checked->has_value());
  auto installed = subject->install();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "No update is available.");
  expect_untouched();
}

TEST_F(UpdaterTest, UnusableManifestsAreReported) {
  auto manifest = [this](const std::string& json) {
    return [this, json](UpdateConfig&) { write_file(updates_dir_ / "latest.json", json); };
  };
  const std::string entry = R"({"url": "http://127.0.0.1/p.tar.gz", "signature": "s"})";
  struct Case {
    const char* what;
    std::function<void(UpdateConfig&)> setup;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"unreachable server",
       [](UpdateConfig& c) {
         int probe = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t length = sizeof address;
         bind(probe, reinterpret_cast<sockaddr*>(&address), length);
         getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
         close(probe);  // nothing listens on this port any more
         c.endpoint =
             "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/updates/latest.json";
       },
       "onnect"},
      {"missing manifest", [](UpdateConfig&) {}, "404"},
      {"invalid JSON", manifest(R"({"version": "0.2.0", )"), "JSON"},
      {"not an object", manifest(R"(["0.2.0"])"), "object"},
      {"no version", manifest(R"({"platforms": {"linux-x86_64": )" + entry + "}}"), "version"},
      {"version not semver",
       manifest(R"({"version": "2", "platforms": {"linux-x86_64": )" + entry + "}}"), "semver"},
      {"notes not text",
       manifest(R"({"version": "0.2.0", "notes": 7, "platforms": {"linux-x86_64": )" + entry +
                "}}"),
       "notes"},
      {"no entry for linux-x86_64",
       manifest(R"({"version": "0.2.0", "platforms": {"darwin-aarch64": )" + entry + "}}"),
       "linux-x86_64"},
      {"entry without signature",
       manifest(R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "http://h/p"}}})"),
       "signature"},
      {"package not over http(s)",
       manifest(R"({"version": "0.2.0", "platforms": {"linux-x86_64": )"
                R"({"url": "ftp://127.0.0.1/p.tar.gz", "signature": "s"}}})"),
       "the package URL \"ftp://127.0.0.1/p.tar.gz\" is not an https URL"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::remove(updates_dir_ / "latest.json");
    UpdateConfig changed = config();
    test.setup(changed);
    auto created = Updater::create(changed);
    ASSERT_TRUE(created.ok()) << created.error();
    auto checked = (*created)->check();
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().starts_with(kFetchFailed)) << checked.error();
    EXPECT_NE(checked.error().find(test.reason, kFetchFailed.size()), std::string::npos)
        << checked.error();
    auto installed = (*created)->install();
    ASSERT_FALSE(installed.ok());
    // curl says how long a refused connection took, which differs from one try to the next.
    auto reason = [](const std::string& error) {
      return std::regex_replace(error, std::regex(" after [0-9]+ ms"), "");
    };
    EXPECT_EQ(reason(installed.error()), reason(checked.error()));
  }
  expect_untouched();
}

// The forms in which a release's signature may reach the manifest.
enum class SignatureForm { kPrehashedText, kLegacyText, kPrehashedBase64 };

class SignatureFormTest : public UpdaterTest,
                          public ::testing::WithParamInterface<SignatureForm> {};

TEST_P(SignatureFormTest, InstallsAVerifiedNewerVersionAndRelaunches) {
  fs::path tree = new_tree();
  fs::path package = release(tree, "0.2.0");
  std::string signature = read_file(package.string() + ".minisig");
  switch (GetParam()) {
    case SignatureForm::kPrehashedText:
      break;
    case SignatureForm::kLegacyText:
      signature = sign(package, "release", /*legacy=*/true);
      break;
    case SignatureForm::kPrehashedBase64:
      signature = base64(signature);
      break;
  }
  write_manifest("0.2.0", package_url(package), signature);

  auto installed = updater()->install();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(snapshot(install_dir_), snapshot(tree));
  EXPECT_EQ(fs::status(install_dir_).permissions(), fs::perms(0750));
  EXPECT_EQ(relaunched_, std::vector<fs::path>{install_dir_});
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, SignatureFormTest,
                         ::testing::Values(SignatureForm::kPrehashedText,
                                           SignatureForm::kLegacyText,
                                           SignatureForm::kPrehashedBase64));

// An install that dies half-way through unpacking (here a file-size limit kills it as kill
// -9 would: no clean-up runs) leaves its staging folder; nothing holds it any more, so the
// next start's sweep removes it, and the install is as it was.
TEST_F(UpdaterTest, AStagingFolderLeftByAKilledInstallIsSweptAtTheNextStart) {
  fs::path tree = new_tree();
  write_file(tree / "lib" / "big.bin", std::string(std::size_t{4} << 20, 'x'));
  fs::path package = release(tree, "0.2.0");
  write_manifest("0.2.0", package_url(package), read_file(package.string() + ".minisig"));
  auto install = updater();

  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit no_core{0, 0}, small_files{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small_files);
    (void)install->install();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  ASSERT_EQ(leftovers().size(), 1u);

  const std::atomic<bool> stop{false};
  remove_dead_staging_dirs(install_dir_, stop);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(snapshot(install_dir_), before_);
}

// Installed from a package, the app's files belong to the package manager; copied among
// other programs, it has no folder to swap. A valid newer release is still reported, but
// installing it is refused and changes nothing.
TEST_F(UpdaterTest, OnlyAnInstallInAFolderOfItsOwnReplacesItself) {
  fs::path package = release(new_tree(), "0.2.0");
  write_manifest("0.2.0", package_url(package), read_file(package.string() + ".minisig"));
  UpdateConfig managed = config();
  managed.package_prefix = install_dir_;
  UpdateConfig loose = config();
  loose.install_dir.clear();
  const std::pair<UpdateConfig, std::string> cases[] = {
      {managed, "update refused: QV Studio in \"" + install_dir_.string() +
                    "\" was installed by a package manager, which updates this install"},
      {loose,
       "update refused: this copy of QV Studio is not in a folder of its own, so it cannot "
       "replace itself; install the new version the way this one was installed"},
  };
  for (const auto& [settings, refusal] : cases) {
    SCOPED_TRACE(refusal);
    auto created = Updater::create(settings);
    ASSERT_TRUE(created.ok()) << created.error();
    auto checked = (*created)->check();
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->version, "0.2.0");

    auto installed = (*created)->install();
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), refusal);
    expect_untouched();
  }
}

TEST_F(UpdaterTest, UnverifiedPackagesAreNotInstalled) {
  make_key_pair("stranger");
  write_file(temp_ / "other.bin", "some other file");
  struct Case {
    const char* what;
    // Spoils the released package or its signature; returns the signature to publish.
    std::function<std::string(const fs::path& package, std::string signature)> spoil;
    const char* error;
  };
  const char* mismatch = "signature does not match the configured key";
  const std::vector<Case> cases = {
      {"package byte changed",
       [](const fs::path& package, std::string signature) {
         std::string bytes = read_file(package);
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(package, bytes);
         return signature;
       },
       mismatch},
      {"truncated package",
       [](const fs::path& package, std::string signature) {
         fs::resize_file(package, fs::file_size(package) / 2);
         return signature;
       },
       mismatch},
      {"signature of another file",
       [this](const fs::path&, std::string) { return sign(temp_ / "other.bin"); }, mismatch},
      {"signed by another key",
       [this](const fs::path& package, std::string) { return sign(package, "stranger"); },
       mismatch},
      {"signed by another key, legacy form",
       [this](const fs::path& package, std::string) { return sign(package, "stranger", true); },
       mismatch},
      {"trusted comment changed",
       [](const fs::path&, std::string signature) {
         auto at = signature.find("\ntrusted comment: ");
         signature.insert(at + 18, "x");
         return signature;
       },
       mismatch},
      {"not a signature", [](const fs::path&, std::string) { return std::string("hello"); },
       "signature"},
      {"package missing",
       [](const fs::path& package, std::string signature) {
         fs::remove(package);
         return signature;
       },
       "Download request failed with status: 404"},
  };
  fs::path tree = new_tree();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::path package = release(tree, "0.2.0");
    std::string signature = test.spoil(package, read_file(package.string() + ".minisig"));
    write_manifest("0.2.0", package_url(package), signature);
    auto installed = updater()->install();
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().find(test.error), std::string::npos) << installed.error();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, OnlyAPackageSignedForTheOfferedNewerVersionIsInstalled) {
  fs::path tree = new_tree();
  struct Case {
    const char* what;
    const char* offered;  // the manifest's version
    // Releases `tree`; returns the package and the signature to publish with it.
    std::function<std::pair<fs::path, std::string>()> publish;
    const char* error;  // empty: installed
  };
  auto released = [this, tree](const std::string& version) {
    fs::path package = release(tree, version);
    return std::pair{package, read_file(package.string() + ".minisig")};
  };
  auto signed_with = [this, tree](const std::string& version, const std::string& comment) {
    fs::path package = release(tree, version);
    return std::pair{package, sign(package, "release", false, comment)};
  };
  const std::vector<Case> cases = {
      {"older release offered as a newer one", "9.9.9", [&] { return released("0.0.5"); },
       "update refused: the package is signed for version 0.0.5, not 9.9.9"},
      {"build of the same version", "0.2.0+b2", [&] { return released("0.2.0+b1"); },
       "update refused: the package is signed for version 0.2.0+b1, not 0.2.0+b2"},
      {"release that did not sign its version", "0.2.0", [&] { return signed_with("0.2.0", ""); },
       "update refused: the package's signature does not name its version, so it cannot be "
       "matched to version 0.2.0"},
      {"empty version token", "0.2.0", [&] { return signed_with("0.2.0", "version: 0.2.0"); },
       "update refused: the package's signature does not name its version, so it cannot be "
       "matched to version 0.2.0"},
      {"the released newer version", "0.2.0", [&] { return released("0.2.0"); }, ""},
      {"version among other words", "0.2.0",
       [&] { return signed_with("0.2.0", "qv-studio release version:0.2.0 stable"); }, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::remove_all(install_dir_);
    make_tree(install_dir_, {{"qv", "old binary\n", 'f', fs::perms(0755)},
                             {"lib/data.txt", "old data\n"},
                             {"old-only.txt", "dropped by the update\n"}});
    fs::permissions(install_dir_, fs::perms(0750));
    relaunched_.clear();
    auto [package, signature] = test.publish();
    write_manifest(test.offered, package_url(package), signature);
    auto installed = updater()->install();
    if (*test.error == '\0') {
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_EQ(snapshot(install_dir_), snapshot(tree));
      EXPECT_EQ(relaunched_, std::vector<fs::path>{install_dir_});
    } else {
      EXPECT_EQ(installed.ok() ? "installed" : installed.error(), test.error);
      expect_untouched();
    }
  }
}

TEST_F(UpdaterTest, SignedVersionIsCheckedAgainstTheOfferAndTheRunningVersion) {
  // Exactly the trusted comment that the release step signs.
  fs::path package = release(new_tree(), "1.2.0-rc.1+b7");
  std::string minisig = read_file(package.string() + ".minisig");
  auto line = minisig.find("\ntrusted comment: ") + 18;
  const std::string released = minisig.substr(line, minisig.find('\n', line) - line);

  struct Case {
    std::string comment;
    const char* offered;
    const char* running;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {released, "1.2.0-rc.1+b7", "1.1.0", ""},
      {released, "1.2.0-rc.1+b7", "1.2.0-rc.0", ""},
      {"version:2.0.0", "2.0.0", "1.9.9", ""},
      {"qv-studio version:2.0.0", "2.0.0", "1.9.9", ""},
      {"version:0.0.5\tfile:x", "9.9.9", "0.1.0",
       "update refused: the package is signed for version 0.0.5, not 9.9.9"},
      {released, "1.2.0-rc.1+b7", "1.2.0",
       "update refused: version 1.2.0-rc.1+b7 is not newer than the running version 1.2.0"},
      {released, "1.2.0-rc.1+b7", "1.2.0-rc.1",
       "update refused: version 1.2.0-rc.1+b7 is not newer than the running version 1.2.0-rc.1"},
      {"version:0.1.0", "0.1.0", "0.1.0",
       "update refused: version 0.1.0 is not newer than the running version 0.1.0"},
      {"version:0.0.9", "0.0.9", "0.1.0",
       "update refused: version 0.0.9 is not newer than the running version 0.1.0"},
      {"timestamp:1700000000\tfile:qv-studio-2.0.0-linux-x86_64.tar.gz\thashed", "2.0.0", "1.0.0",
       "update refused: the package's signature does not name its version, so it cannot be "
       "matched to version 2.0.0"},
      {"", "2.0.0", "1.0.0",
       "update refused: the package's signature does not name its version, so it cannot be "
       "matched to version 2.0.0"},
      {"file:version:2.0.0", "2.0.0", "1.0.0",
       "update refused: the package's signature does not name its version, so it cannot be "
       "matched to version 2.0.0"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.comment + " / " + test.offered + " / " + test.running);
    auto checked = check_signed_version(test.comment, test.offered, test.running);
    if (*test.error == '\0') {
      EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error());
    } else {
      EXPECT_EQ(checked.ok() ? "accepted" : checked.error(), test.error);
    }
  }
}

TEST_F(UpdaterTest, PackagesReachingOutsideTheInstallDirectoryAreRefused) {
  const std::string absolute = (temp_ / "absolute-evil").string();
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"parent folder", {{'f', "qv", "x"}, {'f', "../evil", "x"}}, "leaves"},
      {"parent folder further down", {{'f', "lib/../../evil", "x"}}, "leaves"},
      {"absolute path", {{'f', "qv", "x"}, {'f', absolute, "x"}}, "absolute"},
      {"link to /etc and a file through it",
       {{'l', "etc", "/etc"}, {'f', "etc/qv-evil", "x"}},
       "points outside"},
      {"relative link upwards", {{'d', "lib", ""}, {'l', "lib/up", "../../.."}}, "points outside"},
      {"link chain leaving the tree",
       {{'d', "d", ""}, {'d', "x", ""}, {'l', "d/q", "../x"}, {'l', "p", "d/q/../.."}},
       "points outside"},
      {"file written through a link",
       {{'d', "lib", ""}, {'l', "in", "lib"}, {'f', "in/x", "x"}},
       "behind a link"},
      {"hard link upwards", {{'f', "qv", "x"}, {'h', "h", "../evil"}}, "leaves"},
      {"hard link to an escaping link",
       {{'d', "a", ""}, {'d', "a/b", ""}, {'l', "a/b/l", "../../qv"}, {'h', "l2", "a/b/l"}},
       "points outside"},
      {"device file", {{'f', "qv", "x"}, {'c', "null", ""}}, "device"},
      {"empty package", {}, "empty"},
  };
  int serial = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::path package = updates_dir_ / ("crafted-" + std::to_string(++serial) + ".tar.gz");
    write_archive(package, test.entries);
    write_manifest("0.2.0", package_url(package), sign(package));
    auto installed = updater()->install();
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().find("could not be unpacked"), std::string::npos)
        << installed.error();
    EXPECT_NE(installed.error().find(test.reason), std::string::npos) << installed.error();
    expect_untouched();
    EXPECT_FALSE(fs::exists(temp_ / "evil"));
    EXPECT_FALSE(fs::exists(absolute));
  }
}

TEST_F(UpdaterTest, WithoutAHookTheInstalledExecutableIsStartedWithTheSameArguments) {
  // The new version's executable bears this test program's name and records its arguments.
  const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  const fs::path record = temp_ / "relaunched.txt";
  fs::path tree = temp_ / "v2";
  make_tree(tree, {{program,
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                        record.string() + "'\n",
                    'f', fs::perms(0755)}});
  release(tree, "0.2.0");
  UpdateConfig without_hook = config();
  without_hook.relaunch = nullptr;

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto created = Updater::create(without_hook);
    if (created) (void)(*created)->install();
    _exit(1);  // only reached when the relaunch did not happen
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string cmdline = read_file("/proc/self/cmdline");
  std::string expected;
  for (std::size_t at = cmdline.find('\0') + 1; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    expected += cmdline.substr(at, end - at) + "\n";
    at = end + 1;
  }
  EXPECT_EQ(read_file(record), expected);
  EXPECT_EQ(read_file(install_dir_ / program), read_file(tree / program));
}

TEST_F(UpdaterTest, InstallFollowsTheManifestAsItIsThen) {
  release(new_tree("v2", "second"), "0.2.0");
  auto subject = updater();
  auto checked = subject->check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "0.2.0");

  fs::path third = new_tree("v3", "third");
  release(third, "0.3.0");
  auto installed = subject->install();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(snapshot(install_dir_), snapshot(third));
}

}  // namespace
}  // namespace qv
