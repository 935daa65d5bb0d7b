/*
 * Works out which web origin the window trusts and builds the strings that rest on it: the user
 * script pattern and the content security policy. Configured addresses go through origin_of first,
 * so one with a path, capitals or a default port still yields a plain origin. An address it cannot
 * use becomes an empty string, which bridge_accepts refuses. That gate compares text exactly, so
 * its arguments match only when written in the form origin_of gives.
 */
#include "window/window_config.h"

#include <algorithm>
#include <cctype>

namespace qv {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

WindowConfig default_window_config() {
  WindowConfig config;
  config.studio_origin = QV_STUDIO_ORIGIN;
  config.dev_mode = QV_DEV_MODE != 0;
  return config;
}

std::string trusted_origin(const WindowConfig& config) {
  return origin_of(config.dev_mode ? config.dev_server_origin : config.studio_origin);
}

std::string start_url() { return std::string(kAppScheme) + "://localhost/index.html"; }

std::string origin_of(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme = lower(uri.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host_port = lower(authority);
  if (host_port.empty()) return {};
  // The colon is part of the suffix, so "host:8080" keeps its port while "host:80" under http
  // loses it.
  const std::string default_port = scheme == "http" ? ":80" : ":443";
  if (host_port.ends_with(default_port)) {
    host_port.resize(host_port.size() - default_port.size());
  }
  return scheme + "://" + host_port;
}

std::string user_script_pattern(std::string_view origin) {
  std::size_t start = origin.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  if (start >= origin.size()) return {};
  std::size_t end = origin[start] == '[' ? origin.find(']', start) + 1 : origin.find(':', start);
  return std::string(origin.substr(0, std::min(end, origin.size()))) + "/*";
}

std::string content_security_policy(const WindowConfig& config, std::string_view media_origin,
                                    std::string_view style_nonce) {
  const std::string media(media_origin);
  const std::string nonce = "'nonce-" + std::string(style_nonce) + "'";
  const std::string img = "img-src 'self' data: blob: https: " + media;
  const std::string media_src = "media-src 'self' blob: " + media;
  // The nonce is left out here: beside one, 'unsafe-inline' would no longer admit inline styles.
  if (config.dev_mode) {
    return "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
           "style-src 'self' 'unsafe-inline'; " +
           img +
           "; font-src 'self' data:; "
           "connect-src 'self' http://localhost:* http://127.0.0.1:* ws://localhost:* "
           "ws://127.0.0.1:* " +
           media + "; " + media_src;
  }
  const std::string studio = origin_of(config.studio_origin);
  // The nonce admits the inline style even where 'unsafe-inline' is ignored beside it.
  return "default-src 'self' " + studio + "; script-src 'self' " + studio +
         "; style-src 'self' 'unsafe-inline' " + studio + " " + nonce + "; " + img +
         "; font-src 'self' data: " + studio + "; connect-src 'self' " + studio + " " + media +
         "; " + media_src + "; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
}

bool bridge_accepts(std::string_view committed_origin, std::string_view message_origin,
                    std::string_view trusted) {
  // Without the empty check, an unusable trusted address would equal the empty origin of
  // about:blank and let it through.
  return !trusted.empty() && committed_origin == trusted && message_origin == trusted;
}

}  // namespace qv
