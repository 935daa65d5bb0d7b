// Serves the user's local media files to the page's <video> and <audio> elements over
// http://127.0.0.1. WebKit hands media URLs to GStreamer, which cannot read our custom URI
// scheme, so plain loopback HTTP is the one way the player can stream and seek local files.
//
// Read-only and narrow: GET and HEAD of regular files with single byte ranges. Every URL
// carries a per-launch secret, so other local users and web pages cannot guess one; the
// Host header must name the loopback address, so a page that rebinds its DNS name to
// 127.0.0.1 is refused; only the page's origin gets a CORS allow header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

class MediaServer {
 public:
  // How long a client has to send a whole request head: the first from connecting, a later
  // one on a kept-alive connection from its first byte. A client that trickles a head holds
  // a connection slot, so this bounds how long it can.
  static constexpr std::chrono::milliseconds kHeadDeadline{5'000};
  // How long a client may take none of a response before its connection is dropped. A
  // paused player stops reading and asks again with a range when it resumes; until then
  // the connection only holds a slot.
  static constexpr std::chrono::milliseconds kStallTimeout{120'000};

  // Binds 127.0.0.1 on a free port and picks a fresh secret. `page_origin` (e.g.
  // "https://studio.example") is the only origin that gets a CORS allow header; it must be
  // printable ASCII without spaces. `head_deadline` and `stall_timeout` are there for tests
  // to shorten.
  static Result<std::unique_ptr<MediaServer>> start(
      std::string page_origin, std::chrono::milliseconds head_deadline = kHeadDeadline,
      std::chrono::milliseconds stall_timeout = kStallTimeout);

  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;
  // Stops accepting, cuts every open connection (idle or mid-body) and joins every thread.
  ~MediaServer();

  std::uint16_t port() const;
  std::string origin() const;    // "http://127.0.0.1:PORT"
  std::string base_url() const;  // origin() + "/" + secret + "/"

  // The URL of the file at `absolute_path`: base_url() followed by the path without its
  // leading '/', every byte outside [A-Za-z0-9-._~/] percent-encoded. The page's
  // path.split('/').map(encodeURIComponent).join('/') names the same file.
  std::string url_for(std::string_view absolute_path) const;

 private:
  class Impl;
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
