#include "window/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "os/fs.h"
#include "os/random_hex.h"
#include "os/unique_fd.h"
#include "window/media_response.h"

namespace qv {
namespace {

constexpr std::size_t kMaxHead = std::size_t{16} << 10;
constexpr std::size_t kReadChunk = std::size_t{16} << 10;
constexpr int kIdleTimeoutMs = 30'000;
// sendfile() moves at most about 2 GiB per call anyway; modest pieces keep each call short.
constexpr std::uint64_t kSendChunk = std::uint64_t{8} << 20;
// The cap only keeps a misbehaving local client from exhausting our threads. When every
// slot is taken, a new connection pushes out one that has not sent a whole request yet, one
// kept alive idle between requests, or one whose client has stopped taking its response
// (see adopt()), so clients that trickle, idle or stop reading cannot lock the player out.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kSecretBytes = 16;
constexpr char kHex[] = "0123456789ABCDEF";

static_assert(sizeof(off_t) == 8, "files over 2 GiB need 64-bit file offsets");

// What the socket holds for the client, sent but not yet acknowledged or not sent yet;
// -1 when unknown.
int bytes_held(int fd) {
  int bytes;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// Gives up on a response: closing the socket then resets the connection, so the kernel
// drops what it still holds for the client instead of offering it for minutes to one that
// is not reading. Returns false, meaning "close".
bool abandon(int fd) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return false;
}

// sendfile() has no MSG_NOSIGNAL. Unless the process ignores SIGPIPE already, a client that
// hangs up mid-body would kill it; blocking the signal in this thread alone leaves the
// process-wide disposition to whoever owns it.
void block_sigpipe_in_this_thread() {
  struct sigaction current;
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

class MediaServer::Impl {
 public:
  Impl(UniqueFd listener, std::uint16_t port, std::string secret, std::string page_origin,
       std::chrono::milliseconds head_deadline, std::chrono::milliseconds stall_timeout,
       UniqueFd wake_read, UniqueFd wake_write)
      : listener_(std::move(listener)),
        port_(port),
        secret_(std::move(secret)),
        page_origin_(std::move(page_origin)),
        prefix_("/" + secret_ + "/"),
        head_deadline_(head_deadline),
        stall_timeout_(stall_timeout),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  Result<void> start_accepting();
  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int fd;
    Clock::time_point accepted;
    std::thread thread;
    bool done = false;  // set by its thread, under mutex_, right before it closes fd
    // Under mutex_. A connection that has not sent a whole request yet has proved nothing
    // (no secret) and may be pushed out to make room; once its thread has taken up the
    // first request it no longer can be.
    bool before_first_request = true;
    bool pushed_out = false;
    // Under mutex_. Since when a kept-alive connection has waited for its next request, of
    // which no byte has come yet. It may be pushed out too, the one idle longest first.
    std::optional<Clock::time_point> idle_since = std::nullopt;
    // Under mutex_. While a response is being sent: when its client last took some of it,
    // or when it began. A connection whose client stopped reading may be pushed out too,
    // the one that has waited longest first.
    std::optional<Clock::time_point> last_taken = std::nullopt;
  };

  void accept_loop();
  void adopt(UniqueFd client);
  void run_connection(Connection* connection);
  void serve(Connection& connection);
  // Ends a wait in which the connection may be pushed out (before its first request, idle
  // before a later one). False when it was pushed out and must not answer.
  bool take_up_request(Connection& connection);
  void set_idle(Connection& connection);  // between requests, none of the next one read yet
  // Answers one request; false when the connection is to be closed afterwards.
  bool respond(Connection& connection, std::string_view head);
  // Sends the answer; false when the connection is to be closed afterwards.
  bool send_answer(Connection& connection, const MediaAnswer& answer);
  void set_last_taken(Connection& connection, std::optional<Clock::time_point> when);
  // The sends give up on a client that takes nothing for stall_timeout_ (see abandon()).
  bool wait_writable(Connection& connection);
  bool send_all(Connection& connection, std::string_view bytes, int flags = 0);
  bool send_file(Connection& connection, int file, off_t offset, std::uint64_t count);

  const UniqueFd listener_;
  const std::uint16_t port_;
  const std::string secret_;
  const std::string page_origin_;
  const std::string prefix_;
  const std::chrono::milliseconds head_deadline_;
  const std::chrono::milliseconds stall_timeout_;
  const UniqueFd wake_read_;
  const UniqueFd wake_write_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::list<Connection> connections_;  // a list: each thread keeps a pointer to its entry
  std::thread acceptor_;
};

MediaServer::Impl::~Impl() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes threads waiting for a request or for a client that stopped reading (a paused
    // player) to take more; their descriptors stay open until they have finished.
    for (Connection& connection : connections_) {
      if (!connection.done) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  char byte = 0;
  while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone, so nobody adds to or removes from the list any more.
  for (Connection& connection : connections_) connection.thread.join();
}

Result<void> MediaServer::Impl::start_accepting() {
  try {
    acceptor_ = std::thread(&Impl::accept_loop, this);
  } catch (const std::system_error& error) {
    return fail(os_error_text(error.code()));
  }
  return {};
}

void MediaServer::Impl::accept_loop() {
  pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    if (entries[0].revents & (POLLERR | POLLNVAL)) return;
    // Non-blocking, so that a send to a client that stopped reading waits in poll(), which
    // gives up after stall_timeout_; a blocking send would wait as long as the client does.
    int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      adopt(UniqueFd(client));
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The pending connection stays queued and poll() would report it at once again:
      // back off instead of spinning until descriptors or memory are free.
      ::poll(&entries[1], 1, 100);
    }
  }
}

void MediaServer::Impl::adopt(UniqueFd client) {
  const Clock::time_point accepted = Clock::now();
  // Keep-alive responses are small writes after a body; Nagle would hold them back until
  // the client's delayed acknowledgement.
  int on = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    std::size_t taken = 0;
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done) {
        finished.splice(finished.end(), connections_, it);
      } else if (!it->pushed_out) {
        ++taken;
      }
      it = next;
    }
    // At the cap, the oldest connection still waiting for its first request gives way: the
    // head deadline alone would leave a client that keeps reconnecting and trickling in
    // every slot, and a real request arriving meanwhile would be turned away. One that
    // sends its request at once, as a player does, is past this point before many newer
    // connections could push it out. Failing that, the kept-alive connection idle longest
    // gives way (the idle timeout alone would leave it for 30 s; its client loses only the
    // connection), then the response whose client has taken nothing for longest (the stall
    // timeout alone would leave clients that stop reading, paused players among them, in
    // every slot for two minutes at a time, and a paused player asks again when it
    // resumes). One in the middle of a request or taking its response keeps its slot. A
    // pushed-out thread sees its socket shut and ends; its entry goes when it has.
    if (taken >= kMaxConnections) {
      Connection *unproven = nullptr, *idle = nullptr, *stalled = nullptr;
      for (Connection& c : connections_) {
        if (c.pushed_out) continue;
        if (c.before_first_request) {
          unproven = &c;
          break;
        }
        if (c.idle_since && (idle == nullptr || *c.idle_since < *idle->idle_since)) idle = &c;
        if (c.last_taken && (stalled == nullptr || *c.last_taken < *stalled->last_taken)) {
          stalled = &c;
        }
      }
      Connection* victim = unproven ? unproven : idle ? idle : stalled;
      if (victim != nullptr) {
        victim->pushed_out = true;
        ::shutdown(victim->fd, SHUT_RDWR);
        --taken;
      }
    }
    if (taken < kMaxConnections) {
      Connection& connection = connections_.emplace_back(Connection{client.get(), accepted, {}});
      try {
        connection.thread = std::thread(&Impl::run_connection, this, &connection);
        client.release();
      } catch (const std::system_error&) {
        connections_.pop_back();  // `client` closes the socket: the client sees a hang-up
      }
    }
  }
  // Each has marked itself done and only has to return; joining outside the lock.
  for (Connection& connection : finished) connection.thread.join();
}

void MediaServer::Impl::run_connection(Connection* connection) {
  block_sigpipe_in_this_thread();
  serve(*connection);
  int fd;
  {
    std::lock_guard lock(mutex_);
    connection->done = true;
    fd = connection->fd;
  }
  ::close(fd);
}

bool MediaServer::Impl::take_up_request(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.pushed_out) return false;
  connection.before_first_request = false;
  connection.idle_since = std::nullopt;
  return true;
}

void MediaServer::Impl::set_idle(Connection& connection) {
  std::lock_guard lock(mutex_);
  connection.idle_since = Clock::now();
}

void MediaServer::Impl::serve(Connection& connection) {
  const int fd = connection.fd;
  std::string buffer;
  bool first = true;
  // The per-read idle limit restarts with every byte, so on its own a client sending one
  // byte at a time would hold the connection for ever. Between requests on a kept-alive
  // connection no head is due: a player may sit idle there until the idle limit.
  constexpr Clock::time_point kNoHeadDue = Clock::time_point::max();
  Clock::time_point head_due = connection.accepted + head_deadline_;
  for (;;) {
    // Empty lines before a request are allowed; some clients send one after a body.
    std::size_t start = buffer.find_first_not_of("\r\n");
    buffer.erase(0, start == std::string::npos ? buffer.size() : start);
    std::size_t end = buffer.find("\r\n\r\n");
    // Without an end within the limit, any end still to come lies beyond it.
    if (end == std::string::npos ? buffer.size() >= kMaxHead : end + 4 > kMaxHead) {
      send_answer(connection, error_answer(400));
      return;
    }
    if (end != std::string::npos) {
      if (first && !take_up_request(connection)) return;
      first = false;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      set_last_taken(connection, Clock::now());
      bool keep_alive = respond(connection, head);
      set_last_taken(connection, std::nullopt);
      if (!keep_alive) return;
      if (buffer.empty()) {
        head_due = kNoHeadDue;
        set_idle(connection);
      } else {
        head_due = Clock::now() + head_deadline_;  // pipelined
      }
      continue;
    }
    auto wait = std::chrono::milliseconds(kIdleTimeoutMs);
    if (head_due != kNoHeadDue) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(head_due - Clock::now());
      if (left.count() <= 0) return;  // the head is late
      wait = std::min(wait, left);
    }
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // idle for too long, or the head is late
    char chunk[kReadChunk];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    if (head_due == kNoHeadDue) {
      if (!take_up_request(connection)) return;
      head_due = Clock::now() + head_deadline_;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void MediaServer::Impl::set_last_taken(Connection& connection,
                                       std::optional<Clock::time_point> when) {
  std::lock_guard lock(mutex_);
  connection.last_taken = when;
}

bool MediaServer::Impl::wait_writable(Connection& connection) {
  // The socket took all it had room for until just now.
  Clock::time_point taken = Clock::now();
  set_last_taken(connection, taken);
  // The socket reports room only once the client has drained a good part of it, which a
  // slow reader may take longer than the timeout to do; what the socket still holds falls
  // with every byte the client takes. Checked every slice: a byte taken during one counts
  // from its start, so a client is cut no later than the timeout after its last byte.
  const auto slice = std::max(stall_timeout_ / 8, std::chrono::milliseconds(1));
  int held = bytes_held(connection.fd);
  pollfd entry{connection.fd, POLLOUT, 0};
  for (;;) {
    const Clock::time_point slice_start = Clock::now();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(taken + stall_timeout_ - slice_start);
    if (left.count() <= 0) return false;
    int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, slice).count()));
    if (ready > 0) break;  // room again, or the socket failed and the next write says how
    if (ready < 0 && errno != EINTR) return false;
    int now_held = bytes_held(connection.fd);
    if (now_held >= 0 && now_held < held) {
      taken = slice_start;
      set_last_taken(connection, taken);
    }
    held = now_held;
  }
  set_last_taken(connection, Clock::now());
  return true;
}

// MSG_NOSIGNAL: a client that hung up must not raise SIGPIPE.
bool MediaServer::Impl::send_all(Connection& connection, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    ssize_t n = ::send(connection.fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_writable(connection)) return abandon(connection.fd);
    } else if (errno != EINTR) {
      return abandon(connection.fd);
    }
  }
  return true;
}

bool MediaServer::Impl::send_file(Connection& connection, int file, off_t offset,
                                  std::uint64_t count) {
  while (count > 0) {
    ssize_t n = ::sendfile(connection.fd, file, &offset, std::min(count, kSendChunk));
    if (n > 0) {
      count -= static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      // The file shrank under us: the announced length cannot be met.
      return abandon(connection.fd);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_writable(connection)) return abandon(connection.fd);
    } else if (errno != EINTR) {
      return abandon(connection.fd);
    }
  }
  return true;
}

bool MediaServer::Impl::respond(Connection& connection, std::string_view head) {
  return send_answer(connection, answer_request(head, {prefix_, port_, page_origin_}));
}

bool MediaServer::Impl::send_answer(Connection& connection, const MediaAnswer& answer) {
  const bool body = answer.body_length > 0;
  // MSG_MORE: the head leaves in the same packet as the start of the body.
  if (!send_all(connection, answer.head, body ? MSG_MORE : 0)) return false;
  if (body && !send_file(connection, answer.file.get(), static_cast<off_t>(answer.offset),
                         answer.body_length)) {
    return false;
  }
  return answer.keep_alive;
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() = default;

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::string page_origin,
                                                        std::chrono::milliseconds head_deadline,
                                                        std::chrono::milliseconds stall_timeout) {
  // It is copied into response headers verbatim.
  if (page_origin.empty() || !std::all_of(page_origin.begin(), page_origin.end(),
                                          [](char c) { return c > ' ' && c < 0x7F; })) {
    return fail("The page origin must be printable ASCII without spaces");
  }
  std::string secret = QV_TRY(random_hex(kSecretBytes));

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return fail(os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t address_size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &address_size) != 0) {
    return fail(os_error_text(errno));
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  auto impl = std::make_unique<Impl>(std::move(listener), ntohs(address.sin_port),
                                     std::move(secret), std::move(page_origin), head_deadline,
                                     stall_timeout, UniqueFd(wake[0]), UniqueFd(wake[1]));
  QV_TRY(impl->start_accepting());
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

std::uint16_t MediaServer::port() const { return impl_->port(); }

std::string MediaServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port());
}

std::string MediaServer::base_url() const { return origin() + "/" + impl_->secret() + "/"; }

std::string MediaServer::url_for(std::string_view absolute_path) const {
  if (absolute_path.starts_with('/')) absolute_path.remove_prefix(1);
  std::string url = base_url();
  for (char c : absolute_path) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 15];
    }
  }
  return url;
}

}  // namespace qv
