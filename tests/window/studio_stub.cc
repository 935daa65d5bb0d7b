/*
 * Runs a small HTTP server on a loopback port, with one thread accepting connections and one more
 * per connection, which answers a single request and hangs up. Tests script the answers and read
 * back what was asked through state behind one mutex; the condition variable wakes waiting tests
 * as well as answers that are held back. Destruction raises the stop flag, shuts the sockets so
 * that blocked calls return, and joins the threads before the listener is closed.
 */
#include "window/studio_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qv::testing {
namespace {

void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a peer that has hung up into a failed send; without it SIGPIPE would end
    // the whole test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void respond(int fd, int status, const std::string& type, const std::string& body,
             const std::string& headers = "") {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
                   "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

StudioStub::StudioStub() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so bind takes a free one and getsockname then tells
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("stand-in studio cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last: a throw above with the thread already running would destroy a joinable
  // std::thread, which terminates the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

StudioStub::~StudioStub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor goes first because it alone adds to threads_. The mutex must be free here, since
  // a serve thread takes it once more before it ends.
  acceptor_.join();
  for (auto& thread : threads_) thread.join();
  ::close(listen_fd_);
}

std::string StudioStub::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string StudioStub::other_origin() const { return "http://localhost:" + std::to_string(port_); }

void StudioStub::set_health(Health health, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  health_ = health;
  delay_ = delay;
}

int StudioStub::health_requests() const {
  std::lock_guard lock(mutex_);
  return health_requests_;
}

void StudioStub::set_page(const std::string& path, std::string body, std::string type,
                          std::string headers) {
  std::lock_guard lock(mutex_);
  pages_[path] = Page{std::move(body), std::move(type), std::move(headers)};
}

int StudioStub::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::optional<std::string> StudioStub::wait_report(const std::string& prefix,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate runs before the first wait, so a report that came earlier is found at once.
  // Reports are kept, so asking again with the same prefix gives the same, earliest match.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& report : reports_) {
      if (report.starts_with(prefix)) {
        found = report;
        return true;
      }
    }
    return stopping_;
  });
  return found;
}

void StudioStub::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // A connection accepted while the destructor runs is not in open_fds_ and would not be shut
    // down there, so it is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void StudioStub::serve(int fd) {
  std::string request;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  std::size_t content_length = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = request.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      if (auto at = head.find("content-length:"); at != std::string::npos) {
        // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
        // CR. Without the header the body counts as empty.
        content_length = std::stoul(head.substr(at + 15));
      }
    }
    // With the blank line found at 100 and a declared body of 20, reading ends once 124 bytes are
    // in.
    if (request.size() >= head_end + 4 + content_length) break;
  }
  if (head_end != std::string::npos) {
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    std::string path = line.substr(method.size() + 1);
    path = path.substr(0, path.find(' '));
    // "GET /frame?x=1 HTTP/1.1" gives the path "/frame?x=1" and the target "/frame", the key for
    // pages and hits.
    const std::string target = path.substr(0, path.find('?'));
    const std::string body = request.substr(head_end + 4);
    if (target == "/api/health") {
      std::unique_lock lock(mutex_);
      ++health_requests_;
      const Health health = health_;
      const auto delay = delay_;
      changed_.notify_all();
      if (health == Health::hang) {
        // Waiting releases the mutex, so other connections are served while this one hangs until
        // destruction.
        changed_.wait(lock, [&] { return stopping_; });
      } else if (health == Health::answer) {
        changed_.wait_for(lock, delay, [&] { return stopping_; });
        lock.unlock();
        respond(fd, 200, "application/json", "{\"ok\":true}");
      }
      // fail: hang up without an answer, a network error for the page.
    } else if (method == "POST" && target == "/report") {
      std::lock_guard lock(mutex_);
      reports_.push_back(body);
      changed_.notify_all();
      respond(fd, 204, "text/plain", "");
    } else {
      std::optional<Page> page;
      {
        std::lock_guard lock(mutex_);
        ++hits_[target];
        auto it = pages_.find(target);
        if (it != pages_.end()) page = it->second;
      }
      if (!page) {
        respond(fd, 404, "text/plain", "not found");
      } else {
        respond(fd, 200, page->type, page->body, page->headers);
      }
    }
  }
  // Closing and forgetting the descriptor under one lock keeps the destructor from shutting down a
  // number the system has already given to something else.
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
}

}  // namespace qv::testing
