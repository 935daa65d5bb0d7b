/*
 * Helpers the tests share: scratch folders that remove themselves, whole-file reads and writes
 * that throw on failure, a look at running processes through Linux's /proc, and a free port. The
 * process helpers list /proc first and then read a file of each process, so a process may end in
 * between; its file then reads as empty and it is passed over.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "os/install_layout.h"

namespace qv::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  // mkdtemp replaces the six X's in the string itself, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Passing an error code keeps a failed clean-up from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path bin_dir() {
  auto dir = executable_dir();
  if (!dir) throw std::runtime_error(dir.error());
  return *dir;
}

std::size_t entry_count(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// The numbered folders of /proc, one per process.
std::vector<std::filesystem::path> process_dirs() {
  std::vector<std::filesystem::path> dirs;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Keeps names made of digits alone, such as "4211", and drops "self" or "meminfo".
    if (name.find_first_not_of("0123456789") == std::string::npos) dirs.push_back(entry.path());
  }
  return dirs;
}

}  // namespace

bool process_running_with(const std::string& text) {
  for (const auto& dir : process_dirs()) {
    std::ifstream cmdline(dir / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // The kernel separates arguments with NUL bytes, so a text spanning two arguments with a space
    // between them is not found.
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<int> processes_in_group(int group) {
  std::vector<int> members;
  for (const auto& dir : process_dirs()) {
    std::ifstream in(dir / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may hold spaces and ")" itself, so the fields are counted
    // from the last one: "12 (a) b) S 1 12" leaves "S 1 12", which is state, parent and group.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group) members.push_back(std::stoi(dir.filename().string()));
  }
  return members;
}

std::string process_name(int pid) {
  // The kernel cuts this name to 15 characters.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0, left by the zeroed address, lets the kernel choose; getsockname then tells which port
  // it took. The socket is closed again, so another process may take the port before the caller
  // does.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace qv::testing
