// A stand-in for the studio web app on 127.0.0.1: the health endpoint the boot page
// probes (answering, slow, hanging or failing as the test says), a test dashboard that
// calls commands, pages of a second origin, and POST /report where pages say what they saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class StudioStub {
 public:
  enum class Health { answer, hang, fail };

  StudioStub();
  ~StudioStub();
  StudioStub(const StudioStub&) = delete;
  StudioStub& operator=(const StudioStub&) = delete;

  // "http://127.0.0.1:PORT", the studio origin of the tests.
  std::string origin() const;
  // "http://localhost:PORT": the same server as another origin.
  std::string other_origin() const;

  // How /api/health behaves from now on; `delay` before an answer.
  void set_health(Health health, std::chrono::milliseconds delay = {});
  int health_requests() const;

  // Serves `body` at `path` ("/dashboard", "/frame", ...), as HTML unless `type` says
  // otherwise; `headers` are further response header lines, each ending in CRLF.
  void set_page(const std::string& path, std::string body,
                std::string type = "text/html; charset=utf-8", std::string headers = "");
  // How many requests `path` has had.
  int hits(const std::string& path) const;

  // Waits for a report whose body starts with `prefix`; the whole body.
  std::optional<std::string> wait_report(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Health health_ = Health::answer;
  std::chrono::milliseconds delay_{};
  int health_requests_ = 0;
  bool stopping_ = false;
  struct Page {
    std::string body, type, headers;
  };
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
  std::vector<std::string> reports_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qv::testing
