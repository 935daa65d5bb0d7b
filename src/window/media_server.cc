#include "window/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "os/fs.h"
#include "media/media_types.h"
#include "os/random_hex.h"
#include "os/unique_fd.h"
#include "base/text.h"

namespace qv {
namespace {

constexpr std::size_t kMaxHead = std::size_t{16} << 10;
constexpr std::size_t kReadChunk = std::size_t{16} << 10;
constexpr int kIdleTimeoutMs = 30'000;
// sendfile() moves at most about 2 GiB per call anyway; modest pieces keep each call short.
constexpr std::uint64_t kSendChunk = std::uint64_t{8} << 20;
// A paused player stops reading and leaves its connection stalled; it asks again with a
// range when it resumes. Dropping stalled connections keeps a long timeline with many
// players under the cap, which only keeps a misbehaving local client from exhausting our
// threads.
constexpr int kStallTimeoutMs = 120'000;
// When every slot is taken, a new connection pushes out the oldest one that has not sent
// a whole request yet (see adopt()), so clients that connect and trickle cannot lock the
// player out.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kSecretBytes = 16;
constexpr char kHex[] = "0123456789ABCDEF";

static_assert(sizeof(off_t) == 8, "files over 2 GiB need 64-bit file offsets");

bool is_token_char(char c) {
  return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_control(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits off the text before `separator`; the whole text when it does not occur.
std::string_view take_until(std::string_view& text, std::string_view separator) {
  std::size_t at = text.find(separator);
  std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + separator.size());
  return head;
}

// Digits only; a number too large for 64 bits saturates, which every caller treats as
// "beyond the end of any file".
std::optional<std::uint64_t> parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

struct Request {
  std::string_view method;
  std::string_view target;
  bool http10 = false;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  bool origin_repeated = false;
  std::optional<std::string_view> range;
  bool range_repeated = false;
  bool connection_close = false;
  bool connection_keep_alive = false;
  bool has_body = false;

  bool keeps_alive() const { return !connection_close && (!http10 || connection_keep_alive); }
};

// The request head without its final empty line; nullopt when it is malformed.
std::optional<Request> parse_head(std::string_view head) {
  Request request;
  std::string_view line = take_until(head, "\r\n");
  request.method = take_until(line, " ");
  request.target = take_until(line, " ");
  std::string_view version = line;
  if (!is_token(request.method) || request.target.empty()) return std::nullopt;
  for (char c : request.target) {
    if (is_control(c) || c == ' ') return std::nullopt;
  }
  if (version == "HTTP/1.0") {
    request.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }

  while (!head.empty()) {
    line = take_until(head, "\r\n");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A name must be a bare token: whitespace before the colon or a folded line is how
    // requests are smuggled past other parsers.
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (!is_token(name)) return std::nullopt;
    for (char c : value) {
      if (is_control(c) && c != '\t') return std::nullopt;
    }
    if (equals_ascii_nocase(name, "host")) {
      if (request.host) return std::nullopt;
      request.host = value;
    } else if (equals_ascii_nocase(name, "origin")) {
      request.origin_repeated = request.origin.has_value();
      request.origin = value;
    } else if (equals_ascii_nocase(name, "range")) {
      request.range_repeated = request.range.has_value();
      request.range = value;
    } else if (equals_ascii_nocase(name, "connection")) {
      while (!value.empty()) {
        std::string_view option = trim(take_until(value, ","));
        if (equals_ascii_nocase(option, "close")) request.connection_close = true;
        if (equals_ascii_nocase(option, "keep-alive")) request.connection_keep_alive = true;
      }
    } else if (equals_ascii_nocase(name, "content-length")) {
      auto length = parse_number(value);
      if (!length) return std::nullopt;
      if (*length > 0) request.has_body = true;
    } else if (equals_ascii_nocase(name, "transfer-encoding")) {
      request.has_body = true;
    }
  }
  return request;
}

enum class RangeKind { whole, part, unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// What a Range header asks of a file of `size` bytes. Only a single range is served; HTTP
// lets us ignore anything else, a list of ranges included (its comma fails the number
// parse), and send the whole file.
RangeAnswer resolve_range(std::string_view header, std::uint64_t size) {
  std::string_view unit = trim(take_until(header, "="));
  header = trim(header);
  if (!equals_ascii_nocase(unit, "bytes")) return {};
  std::size_t dash = header.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = trim(header.substr(0, dash));
  std::string_view last_text = trim(header.substr(dash + 1));
  auto first = parse_number(first_text);
  auto last = parse_number(last_text);
  if ((!first && !first_text.empty()) || (!last && !last_text.empty())) return {};

  if (first) {
    if (last && *last < *first) return {};
    if (*first >= size) return {RangeKind::unsatisfiable};
    return {RangeKind::part, *first, last ? std::min(*last, size - 1) : size - 1};
  }
  if (!last) return {};
  if (*last == 0 || size == 0) return {RangeKind::unsatisfiable};
  return {RangeKind::part, *last >= size ? 0 : size - *last, size - 1};
}

// The file a request target "/<secret>/<percent-encoded path>" names; nullopt for any other
// target, which is answered exactly like a missing file so that a wrong secret reveals
// nothing.
std::optional<std::string> file_path(std::string_view target, std::string_view prefix) {
  target = take_until(target, "?");
  if (target.size() < prefix.size()) return std::nullopt;
  // Compared in constant time, so response timing does not leak how much of a guess was
  // right.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    difference |= static_cast<unsigned char>(target[i] ^ prefix[i]);
  }
  if (difference != 0) return std::nullopt;

  auto decoded = percent_decode(target.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  std::string path = "/" + *decoded;
  if (!is_usable_path(path)) return std::nullopt;
  return path;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
  }
  return "Error";
}

std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
}

// Waits until the socket takes more data, or has failed (the next write reports how);
// false when the client has not read for kStallTimeoutMs.
bool wait_writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  while ((ready = ::poll(&entry, 1, kStallTimeoutMs)) < 0 && errno == EINTR) {
  }
  return ready != 0;
}

// MSG_NOSIGNAL: a client that hung up must not raise SIGPIPE.
bool send_all(int fd, std::string_view bytes, int flags = 0) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_writable(fd)) return false;
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Error responses end the connection: after a request we did not understand we cannot be
// sure where the next one starts. Returns false, meaning "close".
bool send_error(int fd, int status, std::string_view extra_headers = {}) {
  send_all(fd, status_line(status) + std::string(extra_headers) +
                   "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  return false;
}

bool send_file(int fd, int file, off_t offset, std::uint64_t count) {
  while (count > 0) {
    ssize_t n = ::sendfile(fd, file, &offset, std::min(count, kSendChunk));
    if (n > 0) {
      count -= static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      return false;  // the file shrank under us: the announced length cannot be met
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_writable(fd)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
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
       std::chrono::milliseconds head_deadline, UniqueFd wake_read, UniqueFd wake_write)
      : listener_(std::move(listener)),
        port_(port),
        secret_(std::move(secret)),
        page_origin_(std::move(page_origin)),
        prefix_("/" + secret_ + "/"),
        head_deadline_(head_deadline),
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
  };

  void accept_loop();
  void adopt(UniqueFd client);
  void run_connection(Connection* connection);
  void serve(Connection& connection);
  // False when the connection was pushed out and must not answer.
  bool take_up_first_request(Connection& connection);
  // Answers one request; false when the connection is to be closed afterwards.
  bool respond(int fd, std::string_view head);
  bool respond_with_file(int fd, const Request& request, const std::string& path);
  bool host_allowed(std::optional<std::string_view> host) const;

  const UniqueFd listener_;
  const std::uint16_t port_;
  const std::string secret_;
  const std::string page_origin_;
  const std::string prefix_;
  const std::chrono::milliseconds head_deadline_;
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
    // Wakes threads waiting for a request or blocked sending to a client that stopped
    // reading (a paused player); their descriptors stay open until they have finished.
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
    int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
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
    // connections could push it out. A pushed-out thread sees its socket shut and ends; its
    // entry goes when it has.
    if (taken >= kMaxConnections) {
      auto oldest = std::find_if(connections_.begin(), connections_.end(), [](const Connection& c) {
        return c.before_first_request && !c.pushed_out;
      });
      if (oldest != connections_.end()) {
        oldest->pushed_out = true;
        ::shutdown(oldest->fd, SHUT_RDWR);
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

bool MediaServer::Impl::take_up_first_request(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.pushed_out) return false;
  connection.before_first_request = false;
  return true;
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
      send_error(fd, 400);
      return;
    }
    if (end != std::string::npos) {
      if (first && !take_up_first_request(connection)) return;
      first = false;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      if (!respond(fd, head)) return;
      head_due = buffer.empty() ? kNoHeadDue : Clock::now() + head_deadline_;  // pipelined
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
    if (head_due == kNoHeadDue) head_due = Clock::now() + head_deadline_;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

bool MediaServer::Impl::host_allowed(std::optional<std::string_view> host) const {
  if (!host) return false;
  std::string_view name = take_until(*host, ":");
  return (name == "127.0.0.1" || equals_ascii_nocase(name, "localhost")) &&
         *host == std::to_string(port_);
}

bool MediaServer::Impl::respond(int fd, std::string_view head) {
  auto request = parse_head(head);
  if (!request) return send_error(fd, 400);
  // A page that rebinds its own host name to 127.0.0.1 still sends that name here.
  if (!host_allowed(request->host)) return send_error(fd, 403);
  if (request->method != "GET" && request->method != "HEAD") {
    return send_error(fd, 405, "Allow: GET, HEAD\r\n");
  }
  // Nothing we serve takes a body, and skipping one is a chance to misread where the next
  // request starts.
  if (request->has_body) return send_error(fd, 400);
  auto path = file_path(request->target, prefix_);
  // Media files only: the page has no business reading documents, keys or the web view's
  // own stores, whatever script runs in it.
  if (!path || !media_mime_type(*path)) return send_error(fd, 404);
  return respond_with_file(fd, *request, *path);
}

bool MediaServer::Impl::respond_with_file(int fd, const Request& request, const std::string& path) {
  // A media name may be a link to any file (notes.mp4 -> secret.txt): the file's own name
  // must be media too. Opening the resolved path without following a final link keeps the
  // file served the one whose name was checked.
  std::string real;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  if (real.empty() || !media_mime_type(real)) return send_error(fd, 404);
  // Checked before opening too: opening a device or a FIFO can have effects of its own.
  struct stat info;
  if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return send_error(fd, 404);
  UniqueFd file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return send_error(fd, 404);
  }
  auto size = static_cast<std::uint64_t>(info.st_size);

  RangeAnswer range;
  if (request.range && !request.range_repeated) range = resolve_range(*request.range, size);
  int status = range.kind == RangeKind::part            ? 206
               : range.kind == RangeKind::unsatisfiable ? 416
                                                        : 200;
  std::uint64_t first = range.kind == RangeKind::part ? range.first : 0;
  std::uint64_t length = range.kind == RangeKind::part ? range.last - range.first + 1
                         : status == 200               ? size
                                                       : 0;
  bool keep_alive = status != 416 && request.keeps_alive();

  std::string head = status_line(status);
  head += "Content-Type: " + std::string(*media_mime_type(path)) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (status == 206) {
    head += "Content-Range: bytes " + std::to_string(range.first) + "-" +
            std::to_string(range.last) + "/" + std::to_string(size) + "\r\n";
  } else if (status == 416) {
    head += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
  }
  head += "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
  if (request.origin && !request.origin_repeated && *request.origin == page_origin_) {
    head += "Access-Control-Allow-Origin: " + page_origin_ + "\r\nVary: Origin\r\n";
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (request.http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";

  bool body = request.method == "GET" && length > 0;
  // MSG_MORE: the head leaves in the same packet as the start of the body.
  if (!send_all(fd, head, body ? MSG_MORE : 0)) return false;
  if (body && !send_file(fd, file.get(), static_cast<off_t>(first), length)) return false;
  return keep_alive;
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() = default;

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::string page_origin,
                                                        std::chrono::milliseconds head_deadline) {
  // It is copied into response headers verbatim.
  if (page_origin.empty() || !std::all_of(page_origin.begin(), page_origin.end(),
                                          [](char c) { return c > ' ' && c < 0x7F; })) {
    return fail("The page origin must be printable ASCII without spaces");
  }
  auto secret = random_hex(kSecretBytes);
  if (!secret) return std::move(secret).take_error();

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
  auto impl =
      std::make_unique<Impl>(std::move(listener), ntohs(address.sin_port), std::move(*secret),
                             std::move(page_origin), head_deadline, UniqueFd(wake[0]),
                             UniqueFd(wake[1]));
  if (auto started = impl->start_accepting(); !started) return std::move(started).take_error();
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
