#include "window/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ffmpeg/runner.h"
#include "support/test_support.h"

namespace qv {
namespace {

using qv::testing::bin_dir;
using qv::testing::TempDir;
using qv::testing::write_file;

constexpr std::string_view kPageOrigin = "https://studio.example";
// Bodies the tests read are small; a server that sends a whole multi-GiB test file where
// it should send a slice fails instead of filling memory.
constexpr std::size_t kLargestExpectedBody = std::size_t{1} << 20;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// A bare HTTP client on a real socket: sends the exact request text and parses what comes
// back, so the tests see the bytes a browser or GStreamer would.
class Client {
 public:
  // A small `receive_buffer` lets the server's sends fill up the socket as soon as the
  // client stops reading.
  explicit Client(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) {
      // Before connecting: the window the client offers is settled then.
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the media server");
    }
    // A hang guard only: a server that never answers fails the test instead of stalling it.
    timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the server has already hung up.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next response; nullopt when the connection ends before one arrives. A response to
  // HEAD announces a length but carries no body.
  std::optional<Response> read_response(bool head_request = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string_view head(buffer_.data(), end);
    Response response;
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    EXPECT_TRUE(status_line.starts_with("HTTP/1.1 ")) << status_line;
    response.status = std::stoi(std::string(status_line.substr(9, 3)));
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      EXPECT_TRUE(response.headers.emplace(name, value).second) << "repeated header " << name;
    }
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto text = response.header("content-length")) {
      length = std::stoull(*text);
    } else {
      ADD_FAILURE() << "no Content-Length";
    }
    if (head_request) length = 0;
    if (length > kLargestExpectedBody) {
      ADD_FAILURE() << "unexpectedly long body: " << length << " bytes";
      return response;
    }
    while (buffer_.size() < length) {
      if (!fill()) {
        ADD_FAILURE() << "body cut short";
        break;
      }
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, response.body.size());
    return response;
  }

  // Whether the server closed the connection after what was read. Probing with another
  // request makes the answer independent of timing: an open connection answers it.
  bool closed_by_server(std::string_view probe) {
    send(probe);
    return !read_response().has_value();
  }

  // Reads a little of a response and then nothing more: the server's socket buffers fill
  // up and it blocks mid-body, like with a paused player.
  void read_some() { fill(); }

  // Wait without reading anything: for the response to begin arriving, and for the server
  // to cut the connection (a reset; an orderly close would wait behind the unread bytes).
  // False when `wait`, by default the hang guard, runs out first.
  bool response_started() { return wait_for(POLLIN, kHangGuard); }
  bool cut_by_server(std::chrono::milliseconds wait = kHangGuard) {
    return wait_for(POLLRDHUP, wait);
  }

  // Reads at most `limit` bytes of the response as they come, like a slow player; 0 when
  // the connection has ended.
  std::size_t read_up_to(std::size_t limit) {
    char chunk[1 << 16];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, std::min(limit, sizeof chunk), 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  static constexpr std::chrono::milliseconds kHangGuard{60'000};

  bool wait_for(short events, std::chrono::milliseconds wait) {
    pollfd entry{fd_, events, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, static_cast<int>(wait.count()))) < 0 && errno == EINTR) {
    }
    return ready > 0;
  }

  bool fill() {
    char chunk[1 << 16];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

std::string request_text(std::string_view method, std::string_view target,
                         std::string_view headers) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) +
         "\r\n";
}

// A different byte at each nearby offset, so a slice from the wrong place shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::chrono::milliseconds head_deadline = MediaServer::kHeadDeadline,
             std::chrono::milliseconds stall_timeout = MediaServer::kStallTimeout) {
    server_.reset();
    auto started = MediaServer::start(std::string(kPageOrigin), head_deadline, stall_timeout);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }
  // The request target of a file's URL: what the page's player sends on the wire.
  std::string target(const std::filesystem::path& path) const {
    return server_->url_for(path.string()).substr(server_->origin().size());
  }
  std::string get(const std::filesystem::path& path, std::string_view headers = "") const {
    return request_text("GET", target(path),
                        host() + std::string(headers) + "Connection: close\r\n");
  }

  // Sends `request` on a fresh connection and returns the response.
  Response fetch(const std::string& request, bool head_request = false) const {
    Client client(server_->port());
    client.send(request);
    auto response = client.read_response(head_request);
    if (!response) throw std::runtime_error("no response to: " + request);
    return *response;
  }

  // Serves an error response and hangs up, as every error must.
  void expect_error(const std::string& request, int status) const {
    Client client(server_->port());
    client.send(request);
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->header("content-length"), "0");
    EXPECT_EQ(response->body, "");
    EXPECT_FALSE(response->header("access-control-allow-origin"));
    EXPECT_TRUE(client.closed_by_server(get(dir_ / "clip.mp4")));
  }

  TempDir dir_;
  std::unique_ptr<MediaServer> server_;
};

TEST_F(MediaServerTest, ServesWholeFilesToGetAndHead) {
  const std::string content = pattern(1000);
  write_file(dir_ / "clip.MP4", content);
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Client client(server_->port());
    client.send(request_text(method, target(dir_ / "clip.MP4"), host()));
    auto response = client.read_response(method == "HEAD");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, method == "GET" ? content : "");
    std::map<std::string, std::string> expected = {
        {"content-type", "video/mp4"}, {"content-length", "1000"},
        {"accept-ranges", "bytes"},    {"x-content-type-options", "nosniff"},
        {"cache-control", "no-store"},
    };
    EXPECT_EQ(response->headers, expected);
    // HTTP/1.1 keeps the connection for the next request.
    client.send(request_text(method, target(dir_ / "clip.MP4"), host()));
    auto again = client.read_response(method == "HEAD");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

// Only media is served: documents, keys and the web view's own stores are not, whatever
// script asks.
TEST_F(MediaServerTest, ServesMediaFilesOnlyTypedByTheirExtension) {
  const struct {
    const char* name;
    const char* type;  // null: not served
  } cases[] = {
      {"a.MP4", "video/mp4"},       {"a.m2ts", "video/mp2t"},    {"a.Opus", "audio/ogg"},
      {"a.tar.jpeg", "image/jpeg"}, {"no_extension", nullptr},   {"a.exe", nullptr},
      {"id_rsa", nullptr},          {"cookies.sqlite", nullptr}, {"a.mp4.txt", nullptr},
      {"dir.mkv/inside", nullptr},
  };
  std::filesystem::create_directory(dir_ / "dir.mkv");
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    write_file(dir_ / test.name, "x");
    Response response = fetch(get(dir_ / test.name));
    if (test.type == nullptr) {
      EXPECT_EQ(response.status, 404);
      EXPECT_EQ(response.body, "");
    } else {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.header("content-type"), test.type);
    }
  }
}

TEST_F(MediaServerTest, AnswersRangesWithTheRequestedBytes) {
  const std::string content = pattern(100);
  write_file(dir_ / "hundred.webm", content);
  write_file(dir_ / "empty.webm", "");
  const struct {
    const char* file;
    const char* range;
    int status;
    const char* content_range;  // null: none expected
    std::size_t first, length;  // of the body, within the file
  } cases[] = {
      {"hundred.webm", "bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"hundred.webm", "bytes=90-", 206, "bytes 90-99/100", 90, 10},
      {"hundred.webm", "bytes=99-99", 206, "bytes 99-99/100", 99, 1},
      {"hundred.webm", "bytes=-5", 206, "bytes 95-99/100", 95, 5},
      {"hundred.webm", "bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"hundred.webm", "bytes=95-1000", 206, "bytes 95-99/100", 95, 5},
      {"hundred.webm", "BYTES = 10 - 19", 206, "bytes 10-19/100", 10, 10},
      {"hundred.webm", "bytes=100-", 416, "bytes */100", 0, 0},
      {"hundred.webm", "bytes=100-200", 416, "bytes */100", 0, 0},
      {"hundred.webm", "bytes=-0", 416, "bytes */100", 0, 0},
      {"hundred.webm", "bytes=99999999999999999999999-", 416, "bytes */100", 0, 0},
      {"empty.webm", "bytes=0-", 416, "bytes */0", 0, 0},
      {"empty.webm", "bytes=-1", 416, "bytes */0", 0, 0},
      // Ignored: the whole file.
      {"hundred.webm", "bytes=0-1,5-6", 200, nullptr, 0, 100},
      {"hundred.webm", "bytes=5-2", 200, nullptr, 0, 100},
      {"hundred.webm", "bytes=-", 200, nullptr, 0, 100},
      {"hundred.webm", "bytes=x-3", 200, nullptr, 0, 100},
      {"hundred.webm", "items=0-5", 200, nullptr, 0, 100},
      {"empty.webm", "bytes=1-0", 200, nullptr, 0, 0},
  };
  for (const auto& test : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method + " " + test.file + " " + test.range);
      Response response =
          fetch(request_text(method, target(dir_ / test.file),
                             host() + "Range: " + test.range + "\r\nConnection: close\r\n"),
                method == "HEAD");
      EXPECT_EQ(response.status, test.status);
      EXPECT_EQ(response.header("content-range"),
                test.content_range ? std::optional<std::string>(test.content_range) : std::nullopt);
      EXPECT_EQ(response.header("content-length"), std::to_string(test.length));
      EXPECT_EQ(response.header("accept-ranges"), "bytes");
      std::string expected = method == "GET" ? content.substr(test.first, test.length) : "";
      EXPECT_EQ(response.body, expected);
    }
  }
}

TEST_F(MediaServerTest, ServesRangesBeyondFourGibibytes) {
  constexpr std::uint64_t kSize = std::uint64_t{5} << 30;
  constexpr std::string_view kTail = "the end.";
  {
    // Sparse: the file takes no disk space except its last block.
    write_file(dir_ / "huge.mkv", "");
    std::filesystem::resize_file(dir_ / "huge.mkv", kSize - kTail.size());
    int fd = ::open((dir_ / "huge.mkv").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kTail.data(), kTail.size()), static_cast<ssize_t>(kTail.size()));
    ::close(fd);
  }
  Response response = fetch(get(dir_ / "huge.mkv", "Range: bytes=-8\r\n"));
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.header("content-range"), "bytes 5368709112-5368709119/5368709120");
  EXPECT_EQ(response.body, kTail);

  Response head = fetch(request_text("HEAD", target(dir_ / "huge.mkv"), host()), true);
  EXPECT_EQ(head.header("content-length"), "5368709120");
}

TEST_F(MediaServerTest, RefusesWhatItDoesNotServeAndHangsUp) {
  write_file(dir_ / "clip.mp4", "data");
  std::filesystem::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.mp4").c_str(), 0600), 0);
  const std::string port = std::to_string(server_->port());
  const std::string clip = target(dir_ / "clip.mp4");
  const std::string secret_prefix = target("/");
  const std::string in_dir = target(dir_.path());
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"wrong secret",
       request_text("GET", "/0123456789abcdef0123456789abcdef" + clip.substr(33), host()), 404},
      {"no secret", request_text("GET", clip.substr(33), host()), 404},
      {"secret without the slash after it",
       request_text("GET", secret_prefix.substr(0, 33) + clip.substr(34), host()), 404},
      {"missing file", request_text("GET", in_dir + "/missing.mp4", host()), 404},
      {"directory", request_text("GET", in_dir + "/folder", host()), 404},
      {"secret only", request_text("GET", secret_prefix, host()), 404},
      {"FIFO", request_text("GET", in_dir + "/pipe.mp4", host()), 404},
      {"NUL byte", request_text("GET", clip + "%00.txt", host()), 404},
      {"escape without digits", request_text("GET", in_dir + "/clip%2.mp4", host()), 404},
      {"escape with a non-hex digit", request_text("GET", in_dir + "/clip%G1.mp4", host()), 404},
      {"escape cut off at the end", request_text("GET", clip + "%4", host()), 404},
      {"POST", request_text("POST", clip, host()), 405},
      {"PUT", request_text("PUT", clip, host()), 405},
      {"OPTIONS", request_text("OPTIONS", clip, host()), 405},
      {"rebound host name", request_text("GET", clip, "Host: evil.example:" + port + "\r\n"), 403},
      {"host without port", request_text("GET", clip, "Host: 127.0.0.1\r\n"), 403},
      {"host with another port",
       request_text("GET", clip, "Host: 127.0.0.1:" + std::to_string(server_->port() + 1) + "\r\n"),
       403},
      {"host with a suffix", request_text("GET", clip, "Host: 127.0.0.1:" + port + ".evil\r\n"),
       403},
      {"no host", request_text("GET", clip, ""), 403},
      {"two hosts", request_text("GET", clip, host() + host()), 400},
      {"body length", request_text("GET", clip, host() + "Content-Length: 4\r\n"), 400},
      {"chunked body", request_text("GET", clip, host() + "Transfer-Encoding: chunked\r\n"), 400},
      {"header without colon", request_text("GET", clip, host() + "Range bytes=0-\r\n"), 400},
      {"space before colon", request_text("GET", clip, host() + "Range : bytes=0-\r\n"), 400},
      {"folded header", request_text("GET", clip, host() + "X-A: b\r\n c\r\n"), 400},
      {"HTTP/2", "GET " + clip + " HTTP/2.0\r\n" + host() + "\r\n", 400},
      {"no version", "GET " + clip + "\r\n" + host() + "\r\n", 400},
      {"two spaces", "GET  " + clip + " HTTP/1.1\r\n" + host() + "\r\n", 400},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
      {"head of 16 KiB without an end",
       request_text("GET", clip, host() + "X-Filler: " + std::string(16 << 10, 'a'))
           .substr(0, 16 << 10),
       400},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    expect_error(test.request, test.status);
  }
  Response refused = fetch(request_text("DELETE", clip, host()));
  EXPECT_EQ(refused.header("allow"), "GET, HEAD");
  // The file is still there: nothing above changed anything.
  EXPECT_EQ(fetch(get(dir_ / "clip.mp4")).body, "data");
}

TEST_F(MediaServerTest, WrongSecretAndMissingFileLookAlike) {
  write_file(dir_ / "clip.mp4", "data");
  auto answer = [&](const std::string& target) {
    Response response = fetch(request_text("GET", target, host()));
    return std::pair(response.status, response.headers);
  };
  const std::string clip = target(dir_ / "clip.mp4");
  EXPECT_EQ(answer("/ffffffffffffffffffffffffffffffff" + clip.substr(33)),
            answer(target(dir_ / "missing.mp4")));
}

TEST_F(MediaServerTest, UrlsNameFilesWhateverTheirNames) {
  // Each file holds its own name. `url` is how the page writes the rest of the URL after
  // the folder: with encodeURIComponent, by hand, or as url_for() does.
  const struct {
    const char* name;
    const char* url;
    bool from_url_for;
  } cases[] = {
      {"with space.mp4", "with%20space.mp4", true},
      {"naïve.mp4", "na%C3%AFve.mp4", true},
      {"naïve.mp4", "na%c3%afve.mp4", false},
      {"a!*'().mp4", "a%21%2A%27%28%29.mp4", true},
      {"a!*'().mp4", "a!*'().mp4", false},  // encodeURIComponent keeps these
      {"100%.mp4", "100%25.mp4", true},
      {"a+b.mp4", "a%2Bb.mp4", true},
      {"a+b.mp4", "a+b.mp4", false},  // a plus is a plus in a path, not a space
      {"a?b#c.mp4", "a%3Fb%23c.mp4", true},
      {"\xFF\x01.mp4", "%FF%01.mp4", true},  // not UTF-8: names are bytes
      {"~keep-._.mp4", "~keep-._.mp4", true},
      {"query.mp4", "query.mp4?t=5&x=%zz", false},  // the query is ignored
  };
  std::filesystem::create_directory(dir_ / "sub dir");
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    const std::filesystem::path path = dir_ / "sub dir" / test.name;
    write_file(path, test.name);
    const std::string url = target(dir_.path()) + "/sub%20dir/" + test.url;
    if (test.from_url_for) {
      EXPECT_EQ(target(path), url);
    }
    Response response = fetch(request_text("GET", url, host() + "Connection: close\r\n"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, test.name);
  }
  EXPECT_EQ(server_->url_for("/x/y.mp4"), server_->base_url() + "x/y.mp4");
  EXPECT_TRUE(server_->base_url().starts_with(server_->origin() + "/"));
  EXPECT_EQ(server_->origin(), "http://127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(MediaServerTest, PicksAFreshSecretOfLowercaseHexEachLaunch) {
  auto other = MediaServer::start(std::string(kPageOrigin));
  ASSERT_TRUE(other) << other.error();
  for (const MediaServer* server : {server_.get(), other->get()}) {
    std::string secret = server->base_url().substr(server->origin().size());
    ASSERT_EQ(secret.size(), 34u);  // "/" + 32 + "/"
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef", 1), 33u) << secret;
  }
  EXPECT_NE(server_->base_url().substr(server_->origin().size()),
            (*other)->base_url().substr((*other)->origin().size()));
  EXPECT_NE(server_->port(), (*other)->port());
}

TEST_F(MediaServerTest, FollowsSymlinksToFiles) {
  write_file(dir_ / "real.mov", "real content");
  std::filesystem::create_symlink(dir_ / "real.mov", dir_ / "link.mp4");
  std::filesystem::create_directory(dir_ / "folder");
  std::filesystem::create_directory_symlink(dir_ / "folder", dir_ / "folder-link.mp4");
  std::filesystem::create_symlink(dir_ / "gone", dir_ / "dangling.mp4");

  Response response = fetch(get(dir_ / "link.mp4"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "real content");
  EXPECT_EQ(response.header("content-type"), "video/mp4");  // the name asked for counts
  expect_error(get(dir_ / "folder-link.mp4"), 404);
  expect_error(get(dir_ / "dangling.mp4"), 404);

  // A media name is not enough: the file the links end at must have one too.
  write_file(dir_ / "secret.txt", "secret");
  write_file(dir_ / "key", "key");
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "notes.mp4");
  std::filesystem::create_symlink("../key", dir_ / "sub" / "relative.webm");
  std::filesystem::create_symlink(dir_ / "notes.mp4", dir_ / "via-media-link.mkv");
  std::filesystem::create_symlink("../link.mp4", dir_ / "sub" / "chain.webm");
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "dir-link");
  const struct {
    const char* name;
    const char* body;  // null: refused like a non-media name
  } cases[] = {
      {"notes.mp4", nullptr},
      {"sub/relative.webm", nullptr},
      {"via-media-link.mkv", nullptr},
      {"dir-link/notes.mp4", nullptr},
      {"sub/chain.webm", "real content"},
      {"dir-link/real.mov", "real content"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.body == nullptr) {
      expect_error(get(dir_ / test.name), 404);
    } else {
      EXPECT_EQ(fetch(get(dir_ / test.name)).body, test.body);
    }
  }
}

TEST_F(MediaServerTest, KeepsConnectionsAliveAsAsked) {
  const std::string content = pattern(50);
  write_file(dir_ / "clip.mp4", content);
  const std::string clip = target(dir_ / "clip.mp4");
  const struct {
    const char* what;
    const char* version;
    const char* connection;  // header line or ""
    bool stays_open;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1", "", true},
      {"HTTP/1.1 keep-alive", "HTTP/1.1", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1 close", "HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1 close among options", "HTTP/1.1", "Connection: TE, Close\r\n", false},
      {"HTTP/1.0", "HTTP/1.0", "", false},
      {"HTTP/1.0 keep-alive", "HTTP/1.0", "Connection: Keep-Alive\r\n", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Client client(server_->port());
    for (int round = 0; round < (test.stays_open ? 3 : 1); ++round) {
      client.send("GET " + clip + " " + test.version + "\r\n" + host() + "Range: bytes=" +
                  std::to_string(round * 10) + "-\r\n" + test.connection + "\r\n");
      auto response = client.read_response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 206);
      EXPECT_EQ(response->body, content.substr(round * 10));
      if (!test.stays_open) {
        EXPECT_EQ(response->header("connection"), "close");
      }
    }
    if (!test.stays_open) {
      EXPECT_TRUE(client.closed_by_server(get(dir_ / "clip.mp4")));
    }
  }
}

TEST_F(MediaServerTest, AnswersPipelinedRequestsInOrder) {
  const std::string content = pattern(50);
  write_file(dir_ / "clip.mp4", content);
  const std::string clip = target(dir_ / "clip.mp4");
  Client client(server_->port());
  // Three requests in one write, with a stray empty line before the second.
  client.send(request_text("GET", clip, host() + "Range: bytes=0-4\r\n") + "\r\n" +
              request_text("HEAD", clip, host()) +
              request_text("GET", clip, host() + "Range: bytes=45-\r\nConnection: close\r\n"));
  auto first = client.read_response();
  auto second = client.read_response(true);
  auto third = client.read_response();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, content.substr(0, 5));
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->header("content-length"), "50");
  EXPECT_EQ(third->body, content.substr(45));
  EXPECT_TRUE(client.closed_by_server(get(dir_ / "clip.mp4")));
}

TEST_F(MediaServerTest, AllowsOnlyThePageOriginToReadAcrossOrigins) {
  write_file(dir_ / "clip.mp4", "data");
  const struct {
    const char* origin;  // header line or ""
    bool allowed;
  } cases[] = {
      {"Origin: https://studio.example\r\n", true},
      {"", false},
      {"Origin: https://evil.example\r\n", false},
      {"Origin: https://studio.example/\r\n", false},
      {"Origin: https://studio.example.evil\r\n", false},
      {"Origin: HTTPS://STUDIO.EXAMPLE\r\n", false},
      {"Origin: null\r\n", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.origin);
    for (const char* range : {"", "Range: bytes=0-1\r\n", "Range: bytes=9-\r\n"}) {
      Response response = fetch(get(dir_ / "clip.mp4", std::string(test.origin) + range));
      EXPECT_EQ(response.header("access-control-allow-origin"),
                test.allowed ? std::optional<std::string>(kPageOrigin) : std::nullopt);
      EXPECT_EQ(response.header("vary"),
                test.allowed ? std::optional<std::string>("Origin") : std::nullopt);
    }
  }
}

TEST(MediaServerStart, RefusesAPageOriginThatWouldBreakTheHeaders) {
  for (std::string origin : {"", "https://a.example\r\nSet-Cookie: x=y", "https://a b"}) {
    SCOPED_TRACE(origin);
    EXPECT_FALSE(MediaServer::start(origin));
  }
}

TEST_F(MediaServerTest, KeepsServingConnectionAfterConnection) {
  // Far more than the server keeps threads for at once: finished ones must not count.
  write_file(dir_ / "clip.mp4", "data");
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(fetch(get(dir_ / "clip.mp4")).body, "data") << i;
  }
}

// A client has a few seconds for a whole request head however it paces the bytes, so one
// cannot hold a connection by trickling; a kept-alive connection may still sit idle.
TEST_F(MediaServerTest, ClosesConnectionsWhoseRequestHeadIsLate) {
  constexpr std::chrono::milliseconds kDeadline{250};
  start(kDeadline);
  write_file(dir_ / "clip.mp4", "data");
  const std::string request = request_text("GET", target(dir_ / "clip.mp4"), host());
  const struct {
    const char* what;
    bool served_before;
    bool trickles;  // else sends nothing
    bool closed;
  } cases[] = {
      {"silent after connecting", false, false, true},
      {"first head trickled", false, true, true},
      {"next head trickled", true, true, true},
      {"idle between requests", true, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Client client(server_->port());
    if (test.served_before) {
      client.send(request);
      ASSERT_TRUE(client.read_response());
    }
    // Well past the deadline and far within the idle limit.
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 4 * kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (test.trickles && !client.send(request.substr(sent++, 1))) break;
      std::this_thread::sleep_for(kDeadline / 5);
    }
    client.send(request.substr(std::min(sent, request.size())));
    auto response = client.read_response();
    EXPECT_EQ(response.has_value(), !test.closed);
  }
}

// Clients that connect and send a byte now and then, more of them than the server keeps
// connections for, do not lock the player out.
TEST_F(MediaServerTest, ServesRequestsWhileClientsTrickleHeadsIntoEverySlot) {
  // Their heads never come due here: the slots must free up without waiting for that.
  start(std::chrono::minutes(10));
  write_file(dir_ / "clip.mp4", "data");
  const std::string request = get(dir_ / "clip.mp4");
  std::vector<std::unique_ptr<Client>> tricklers;
  for (int i = 0; i < 300; ++i) {  // the server keeps 256
    tricklers.push_back(std::make_unique<Client>(server_->port()));
  }
  for (std::size_t round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (auto& trickler : tricklers) trickler->send(request.substr(round, 1));
    EXPECT_EQ(fetch(request).body, "data");
  }
}

// Clients that keep their connections alive and idle, in every slot the server keeps, do
// not lock the player out: a new client pushes one of them out. One in the middle of a
// request keeps its slot.
TEST_F(MediaServerTest, ServesRequestsWhileKeptAliveIdleClientsHoldEverySlot) {
  // The half head below never comes due here: only the cap may close a connection.
  start(std::chrono::minutes(10));
  write_file(dir_ / "clip.mp4", "data");
  const std::string clip = target(dir_ / "clip.mp4");
  const std::string kept_alive = request_text("GET", clip, host());
  const std::string half_head = "GET " + clip + " HTTP/1.1\r\n";
  // The half head comes in the same write as a whole request, so it is in the server's
  // hands by the time the answer to that arrives.
  Client midway(server_->port());
  midway.send(kept_alive + half_head);
  ASSERT_TRUE(midway.read_response());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 255; ++i) {  // the server keeps 256
    idle.push_back(std::make_unique<Client>(server_->port()));
    idle.back()->send(kept_alive);
    ASSERT_TRUE(idle.back()->read_response());
  }
  // Answered now, while the idle timeout (30 s) is far away.
  EXPECT_EQ(fetch(get(dir_ / "clip.mp4")).body, "data");
  // Which one went is not asked: the server marks a connection idle only after its answer
  // has left, which a client may see first.
  int closed = 0;
  for (auto& client : idle) closed += client->closed_by_server(kept_alive) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  midway.send(host() + "\r\n");
  auto finished = midway.read_response();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->body, "data");
}

// A sparse file far larger than any socket buffer: sending it blocks until the client
// reads, as with a player that paused.
std::filesystem::path big_file(const TempDir& dir) {
  std::filesystem::path path = dir / "big.mp4";
  write_file(path, "");
  std::filesystem::resize_file(path, std::uint64_t{1} << 30);
  return path;
}

TEST_F(MediaServerTest, SurvivesClientsThatHangUpMidBody) {
  const std::filesystem::path big = big_file(dir_);
  for (int i = 0; i < 3; ++i) {
    Client client(server_->port());
    client.send(get(big));
    client.read_some();
  }  // each client closes here with unread data, so its end resets the connection
  // The process would have died of SIGPIPE; the server still answers.
  write_file(dir_ / "small.mp4", "small");
  EXPECT_EQ(fetch(get(dir_ / "small.mp4")).body, "small");
}

TEST_F(MediaServerTest, StopsWithConnectionsOpenInEveryState) {
  const std::filesystem::path big = big_file(dir_);
  write_file(dir_ / "small.mp4", "small");

  Client silent(server_->port());  // connected, no request yet

  Client idle(server_->port());  // served one request, waiting for the next
  idle.send(request_text("GET", target(dir_ / "small.mp4"), host()));
  ASSERT_TRUE(idle.read_response());

  Client stalled(server_->port());  // not reading: the server is stuck sending
  stalled.send(request_text("GET", target(big), host()));
  stalled.read_some();

  Client half(server_->port());  // half a request head
  half.send("GET " + target(dir_ / "small.mp4") + " HTTP/1.1\r\n");

  // Without cutting the stalled connection this would wait forever, and the others until
  // the idle timeout.
  server_.reset();

  for (Client* client : {&silent, &idle, &half}) {
    EXPECT_FALSE(client->read_response());
  }
}

// Sends `request`, for a large file, and never reads, like a paused player: with its small
// receive buffer the server's socket fills up at once.
std::unique_ptr<Client> stop_reading(std::uint16_t port, const std::string& request) {
  auto client = std::make_unique<Client>(port, 4096);
  client->send(request);
  EXPECT_TRUE(client->response_started());
  return client;
}

// Clients that stopped reading mid-body, in every slot the server keeps, do not lock the
// player out: a new client pushes one out.
TEST_F(MediaServerTest, ServesRequestsWhileClientsThatStoppedReadingHoldEverySlot) {
  // Their sends never time out here: the slots must free up without waiting for that.
  start(MediaServer::kHeadDeadline, std::chrono::minutes(10));
  const std::string request = request_text("GET", target(big_file(dir_)), host());
  write_file(dir_ / "small.mp4", "small");
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 256; ++i) {  // the server keeps 256
    stalled.push_back(stop_reading(server_->port(), request));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(fetch(get(dir_ / "small.mp4")).body, "small");
  }
}

// A client that takes nothing of a response for the stall timeout is cut off, and what
// was still queued for it is dropped; one that reads slowly but steadily is not.
TEST_F(MediaServerTest, CutsClientsThatStopReadingButNotSlowReaders) {
  constexpr std::chrono::milliseconds kTimeout{1'000};
  start(MediaServer::kHeadDeadline, kTimeout);
  const std::string request = get(big_file(dir_));
  auto stopped = stop_reading(server_->port(), request);
  auto slow = stop_reading(server_->port(), request);
  // A little every twentieth of the timeout: the server's socket never has much room.
  const auto until = std::chrono::steady_clock::now() + 3 * kTimeout;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_GT(slow->read_up_to(1024), 0u);
    ASSERT_FALSE(slow->cut_by_server(std::chrono::milliseconds(0)));
    std::this_thread::sleep_for(kTimeout / 20);
  }
  EXPECT_TRUE(stopped->cut_by_server());
}

TEST_F(MediaServerTest, FfmpegSeeksInAFileItReadsOverHttp) {
  ProcessRunner runner(bin_dir());
  auto ffmpeg = runner.sidecar("ffmpeg");
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  // Noise defeats compression, so the file outgrows ffmpeg's read buffers; the index is
  // written at the end (no faststart). Reading it from the start then takes real seeks.
  const std::filesystem::path clip = dir_ / "clip ü.mp4";
  auto made =
      runner.run(*ffmpeg, {"-v", "error", "-f", "lavfi", "-i",
                           "testsrc=size=160x90:rate=10:duration=2,noise=alls=100:allf=t",
                           "-pix_fmt", "yuv420p", "-c:v", "libx264", "-qp", "0", clip.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : made.error());
  ASSERT_GT(std::filesystem::file_size(clip), std::uintmax_t{256} << 10);

  auto frames_from_one_second = [&](const std::string& input) {
    auto out = runner.run(*ffmpeg, {"-v", "error", "-ss", "1", "-i", input, "-f", "framemd5", "-"});
    EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_bytes : out.error());
    return out ? out->stdout_bytes : "";
  };
  std::string over_http = frames_from_one_second(server_->url_for(clip.string()));
  std::string local = frames_from_one_second(clip.string());
  EXPECT_FALSE(local.empty());
  EXPECT_EQ(over_http, local);
}

}  // namespace
}  // namespace qv
