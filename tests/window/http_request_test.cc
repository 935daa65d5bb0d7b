/*
 * Pins down how request heads, Range headers, Host values and request targets are read, through
 * tables of inputs and expected results. Parsed heads and range answers are first turned into one
 * line of text, so that a single comparison covers all the fields shown and a failure prints what
 * was understood. The tests share no state and start no server: each hands text straight to the
 * function it checks. Much of the tables is about refusals, where a small difference in spelling
 * must change the outcome.
 */
#include "window/http_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qv {
namespace {

using namespace std::string_literals;

// Every field the server acts on, in one line: "GET /a HTTP/1.1 host=[h] body; closes".
std::string describe(const std::optional<HttpRequest>& request) {
  // A refused head gets a word of its own, so both head tables can compare plain text without
  // looking into an empty optional.
  if (!request) return "malformed";
  std::string out = std::string(request->method) + " " + std::string(request->target) +
                    (request->http10 ? " HTTP/1.0" : " HTTP/1.1");
  // The brackets set an empty value apart from a missing header: "Origin:" shows as "origin=[]",
  // while no Origin line shows nothing.
  if (request->host) out += " host=[" + std::string(*request->host) + "]";
  if (request->origin) out += " origin=[" + std::string(*request->origin) + "]";
  if (request->origin_repeated) out += " (repeated)";
  if (request->range) out += " range=[" + std::string(*request->range) + "]";
  if (request->range_repeated) out += " (repeated)";
  // The options are printed in this fixed order, whatever their order in the head: "Keep-Alive"
  // followed by "close" on a later line still reads "close keep-alive".
  if (request->connection_close) out += " close";
  if (request->connection_keep_alive) out += " keep-alive";
  if (request->has_body) out += " body";
  // The ending shows how version and options combine. HTTP/1.1 stays open unless told to close,
  // HTTP/1.0 closes unless told to keep alive, and close wins when both are given. A body does not
  // change this answer.
  return out + (request->keeps_alive() ? "; stays open" : "; closes");
}

TEST(HttpRequestHead, ReadsTheRequestLineAndTheHeadersTheServerActsOn) {
  struct Case {
    // The head comes without the blank line that ends it; the table of malformed heads has a case
    // where a trailing "\r\n\r\n" is refused.
    std::string head;
    const char* request;
  };
  // Several cases guard against loose matching. "closed" and "keep-alived" are not the options
  // they begin with. A length of "000" is no body, but one too large for 64 bits is, and so is 5
  // followed by a second length of 0: one sign of a body is enough. Transfer-Encoding counts
  // whatever its value, even empty.
  const Case cases[] = {
      {"GET /a HTTP/1.1", "GET /a HTTP/1.1; stays open"},
      {"HEAD /a HTTP/1.0", "HEAD /a HTTP/1.0; closes"},
      {"GET /s/a.mp4?t=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: GStreamer\r\n"
       "Origin: https://studio.example\r\nRange: bytes=0-\r\nAccept: */*",
       "GET /s/a.mp4?t=1 HTTP/1.1 host=[127.0.0.1:8080] origin=[https://studio.example] "
       "range=[bytes=0-]; stays open"},
      // Names in any case; values without the spaces and tabs around them.
      {"GET /a HTTP/1.1\r\nhOST: h\r\nORIGIN:o\r\nrange: \t bytes=1-2 \t",
       "GET /a HTTP/1.1 host=[h] origin=[o] range=[bytes=1-2]; stays open"},
      {"GET /a HTTP/1.1\r\nHost: a b\r\nOrigin:",
       "GET /a HTTP/1.1 host=[a b] origin=[]; stays open"},
      {"GET /a HTTP/1.1\r\nX-A: a\tb caf\xC3\xA9 \x80\xFF", "GET /a HTTP/1.1; stays open"},
      // Repeats that the server must not pick one of.
      {"GET /a HTTP/1.1\r\nOrigin: o1\r\norigin: o2",
       "GET /a HTTP/1.1 origin=[o2] (repeated); stays open"},
      {"GET /a HTTP/1.1\r\nRange: bytes=0-\r\nRange: bytes=5-",
       "GET /a HTTP/1.1 range=[bytes=5-] (repeated); stays open"},
      // Connection options.
      {"GET /a HTTP/1.1\r\nConnection: close", "GET /a HTTP/1.1 close; closes"},
      {"GET /a HTTP/1.1\r\nConnection: TE, Close", "GET /a HTTP/1.1 close; closes"},
      {"GET /a HTTP/1.1\r\nConnection: keep-alive,close",
       "GET /a HTTP/1.1 close keep-alive; closes"},
      {"GET /a HTTP/1.1\r\nConnection: closed, keep-alived", "GET /a HTTP/1.1; stays open"},
      {"GET /a HTTP/1.0\r\nConnection: Keep-Alive", "GET /a HTTP/1.0 keep-alive; stays open"},
      {"GET /a HTTP/1.0\r\nConnection: ,, keep-alive ,", "GET /a HTTP/1.0 keep-alive; stays open"},
      {"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\nConnection: close",
       "GET /a HTTP/1.0 close keep-alive; closes"},
      // Any sign of a body.
      {"GET /a HTTP/1.1\r\nContent-Length: 0", "GET /a HTTP/1.1; stays open"},
      {"GET /a HTTP/1.1\r\nContent-Length: 000", "GET /a HTTP/1.1; stays open"},
      {"GET /a HTTP/1.1\r\nContent-Length: 1", "GET /a HTTP/1.1 body; stays open"},
      {"GET /a HTTP/1.1\r\nContent-Length: 99999999999999999999999",
       "GET /a HTTP/1.1 body; stays open"},
      {"GET /a HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 0",
       "GET /a HTTP/1.1 body; stays open"},
      {"GET /a HTTP/1.1\r\nTransfer-Encoding: chunked", "GET /a HTTP/1.1 body; stays open"},
      {"GET /a HTTP/1.1\r\nTransfer-Encoding: identity", "GET /a HTTP/1.1 body; stays open"},
      {"GET /a HTTP/1.1\r\nTransfer-Encoding:", "GET /a HTTP/1.1 body; stays open"},
      // Methods and targets of any form: the server refuses what it does not serve.
      {"get /a HTTP/1.1", "get /a HTTP/1.1; stays open"},
      {"X!#$%&'*+-.^_`|~ /a HTTP/1.1", "X!#$%&'*+-.^_`|~ /a HTTP/1.1; stays open"},
      {"OPTIONS * HTTP/1.1", "OPTIONS * HTTP/1.1; stays open"},
      {"GET http://127.0.0.1/a HTTP/1.1", "GET http://127.0.0.1/a HTTP/1.1; stays open"},
      {"GET /caf\xC3\xA9/%2e%2e/../a HTTP/1.1",
       "GET /caf\xC3\xA9/%2e%2e/../a HTTP/1.1; stays open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_request_head(c.head)), c.request) << c.head;
  }
}

// Anything that one parser could read one way and another parser another way is refused
// whole, so that no request can be smuggled past the server's checks.
TEST(HttpRequestHead, RefusesMalformedHeads) {
  // The heads are std::string, and those with a NUL carry the s suffix, because a plain literal
  // would be cut at the NUL. "X-A: a\0b" would then arrive as the valid "X-A: a" and the case
  // would fail.
  const std::string heads[] = {
      // The request line.
      "",
      "GET",
      "GET /a",
      "GET /a ",
      "GET /a HTTP/1.1 ",
      "GET  /a HTTP/1.1",
      " GET /a HTTP/1.1",
      "GET /a  HTTP/1.1",
      "GET /a b HTTP/1.1",
      "GET\t/a HTTP/1.1",
      " /a HTTP/1.1",
      "G(T /a HTTP/1.1",
      "GE/T /a HTTP/1.1",
      "G\xC3\x89T /a HTTP/1.1",
      "GET /a\tb HTTP/1.1",
      "GET /a\x01 HTTP/1.1",
      "GET /a\x7F HTTP/1.1",
      "GET /a\0b HTTP/1.1"s,
      "GET /a HTTP/1.2",
      "GET /a HTTP/2.0",
      "GET /a HTTP/2",
      "GET /a HTTP/1",
      "GET /a http/1.1",
      "GET /a HTTP/1.1x",
      "GET /a HTTP/1.1\r",
      "GET /a HTTP/1.1\n",
      "GET /a HTTP/1.1\nHost: h",
      "\x16\x03\x01 hello",
      // Header names: a bare token right before the colon.
      "GET /a HTTP/1.1\r\nHost h",
      "GET /a HTTP/1.1\r\nHost : h",
      "GET /a HTTP/1.1\r\nHost\t: h",
      "GET /a HTTP/1.1\r\n: h",
      "GET /a HTTP/1.1\r\nHo st: h",
      "GET /a HTTP/1.1\r\nHo(st: h",
      "GET /a HTTP/1.1\r\nH\xC3\xB3st: h",
      // Folded lines.
      "GET /a HTTP/1.1\r\n Host: h",
      "GET /a HTTP/1.1\r\nX-A: b\r\n c",
      "GET /a HTTP/1.1\r\nX-A: b\r\n\tc",
      "GET /a HTTP/1.1\r\nX-A: b\r\n Host: h",
      // Control characters in values, tab aside.
      "GET /a HTTP/1.1\r\nX-A: a\0b"s,
      "GET /a HTTP/1.1\r\nX-A: a\rb",
      "GET /a HTTP/1.1\r\nX-A: a\nHost: h",
      "GET /a HTTP/1.1\r\nX-A: a\x1B",
      "GET /a HTTP/1.1\r\nX-A: a\x7F",
      "GET /a HTTP/1.1\r\nHost: h\r",
      // Lines that do not belong in a head.
      "GET /a HTTP/1.1\r\n\r\nHost: h",
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
      // Repeated hosts, even with the same value.
      "GET /a HTTP/1.1\r\nHost: h\r\nHost: h",
      "GET /a HTTP/1.1\r\nHost: h\r\nhost: i",
      // Lengths that are not plain digits.
      "GET /a HTTP/1.1\r\nContent-Length:",
      "GET /a HTTP/1.1\r\nContent-Length: abc",
      "GET /a HTTP/1.1\r\nContent-Length: -1",
      "GET /a HTTP/1.1\r\nContent-Length: +1",
      "GET /a HTTP/1.1\r\nContent-Length: 1 1",
      "GET /a HTTP/1.1\r\nContent-Length: 1,1",
      "GET /a HTTP/1.1\r\nContent-Length: 0x10",
  };
  for (const auto& head : heads) {
    // Comparing the description shows how a wrongly accepted head was read. PrintToString escapes
    // the control characters, which would otherwise garble the message or hide the very byte at
    // fault.
    EXPECT_EQ(describe(parse_request_head(head)), "malformed") << ::testing::PrintToString(head);
  }
}

// The server reads at most 16 KiB of head; the parser itself takes lines of any length.
TEST(HttpRequestHead, ReadsLongLinesWhole) {
  // 70001 characters is more than a 16-bit length can hold, so a count kept in too small a type
  // would show up here.
  const std::string target = "/" + std::string(70000, 'a');
  // The differing last letter makes a value that lost its end stand out.
  const std::string value = std::string(70000, 'b') + "c";
  // Range follows the long X-Long line, so finding it proves that the parser got past that line to
  // the next one.
  const std::string head =
      "GET " + target + " HTTP/1.1\r\nX-Long: " + value + "\r\nRange: " + value;
  auto request = parse_request_head(head);
  ASSERT_TRUE(request);
  // Not EXPECT_EQ: a failure would print both texts whole.
  EXPECT_TRUE(request->target == target);
  // An absent range compares unequal to any text, so this line checks that the header was found as
  // well as what it holds.
  EXPECT_TRUE(request->range == value);
}

TEST(HttpRange, AnswersASingleRangeAndIgnoresTheRest) {
  // With this size the last byte is 18446744073709551614, one below the largest 64-bit number.
  // Arithmetic that steps past the end would wrap to a small number and give a wrong part.
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* header;
    std::uint64_t size;
    const char* answer;
  };
  // Both ends of a part are inclusive: the last 5 of 100 bytes are 95-99. An end beyond the file
  // is cut to its last byte, and a suffix longer than the file means all of it. A start too large
  // for 64 bits lies past the end of any file, so it must not wrap round to a valid offset. Form
  // is judged before size: "bytes=1-0" of an empty file is ignored as reversed, not answered as
  // unsatisfiable.
  const Case cases[] = {
      {"bytes=0-9", 100, "part 0-9"},
      {"bytes=90-", 100, "part 90-99"},
      {"bytes=99-99", 100, "part 99-99"},
      {"bytes=0-0", 1, "part 0-0"},
      {"bytes=95-1000", 100, "part 95-99"},
      {"bytes=-5", 100, "part 95-99"},
      {"bytes=-100", 100, "part 0-99"},
      {"bytes=-500", 100, "part 0-99"},
      {"BYTES = 10 - 19", 100, "part 10-19"},
      {"bytes=\t1-2\t", 100, "part 1-2"},
      {"bytes=-8", 5368709120, "part 5368709112-5368709119"},
      {"bytes=0-99999999999999999999999", 100, "part 0-99"},
      {"bytes=-99999999999999999999999", 100, "part 0-99"},
      {"bytes=18446744073709551613-", kMax, "part 18446744073709551613-18446744073709551614"},
      {"bytes=0-", kMax, "part 0-18446744073709551614"},
      {"bytes=-1", kMax, "part 18446744073709551614-18446744073709551614"},
      // Nothing of the file is in the range.
      {"bytes=100-", 100, "unsatisfiable"},
      {"bytes=100-200", 100, "unsatisfiable"},
      {"bytes=-0", 100, "unsatisfiable"},
      {"bytes=0-", 0, "unsatisfiable"},
      {"bytes=-1", 0, "unsatisfiable"},
      {"bytes=18446744073709551615-", 100, "unsatisfiable"},
      {"bytes=99999999999999999999999-", 100, "unsatisfiable"},
      {"bytes=99999999999999999999999-", kMax, "unsatisfiable"},
      // Ignored: the whole file.
      {"", 100, "whole"},
      {"bytes", 100, "whole"},
      {"bytes=", 100, "whole"},
      {"bytes=-", 100, "whole"},
      {"bytes 0-5", 100, "whole"},
      {"items=0-5", 100, "whole"},
      {"bytes=0-1,5-6", 100, "whole"},
      {"bytes=0-1, 5-6", 100, "whole"},
      {"bytes=5-2", 100, "whole"},
      {"bytes=1-0", 0, "whole"},
      {"bytes=x-3", 100, "whole"},
      {"bytes=3-x", 100, "whole"},
      {"bytes=--5", 100, "whole"},
      {"bytes=+1-2", 100, "whole"},
      {"bytes=1-2-3", 100, "whole"},
      {"bytes=0x10-", 100, "whole"},
      {"bytes=1 0-20", 100, "whole"},
  };
  for (const auto& c : cases) {
    RangeAnswer answer = resolve_range(c.header, c.size);
    // The bounds are printed for a part alone, so the other two kinds are compared without regard
    // to what `first` and `last` hold.
    std::string shown =
        answer.kind == RangeKind::whole ? "whole"
        : answer.kind == RangeKind::unsatisfiable
            ? "unsatisfiable"
            : "part " + std::to_string(answer.first) + "-" + std::to_string(answer.last);
    EXPECT_EQ(shown, c.answer) << c.header << " of " << c.size << " bytes";
  }
}

TEST(HttpHost, OnlyLoopbackNamesWithTheServersPortPass) {
  const struct {
    std::optional<std::string_view> host;
    bool passes;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {std::nullopt, false},
      {"", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:", false},
      {":8080", false},
      {"127.0.0.1:8081", false},
      {"127.0.0.1:808", false},
      {"127.0.0.1:08080", false},
      {"127.0.0.1:8080 ", false},
      {"127.0.0.1:8080.evil", false},
      {"127.0.0.1:8080:8080", false},
      {"127.0.0.2:8080", false},
      {"127.1:8080", false},
      {"[::1]:8080", false},
      {"localhost.:8080", false},
      {"evil.example:8080", false},
      {"127.0.0.1.evil.example:8080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host, 8080), c.passes) << c.host.value_or("(none)");
  }
  // The highest port there is, which would not fit a signed 16-bit number.
  EXPECT_TRUE(is_loopback_host("127.0.0.1:65535", 65535));
}

TEST(HttpTarget, NamesTheDecodedFileAfterTheSecretPrefix) {
  // The slash that closes the prefix is also the first one of the file path. That is why the
  // prefix alone names "/", and why one more slash after it gives "//a.mp4".
  const std::string prefix = "/0123456789abcdef0123456789abcdef/";
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  // The query is cut off before decoding. In "a.mp4?t=5&x=%zz" the bad escape is therefore never
  // looked at, while the "%3F" in "a%3Fb%23c.mp4" becomes a question mark inside the name.
  // Decoding happens once, so "100%25.mp4" ends as "100%.mp4". The prefix must match to the
  // letter, case included, and stand at the very start of the target.
  const Case cases[] = {
      {prefix + "home/u/a.mp4", "/home/u/a.mp4"},
      {prefix, "/"},
      {prefix + "home/u/with%20space.mp4", "/home/u/with space.mp4"},
      {prefix + "na%C3%AFve.mp4", "/na\xC3\xAFve.mp4"},
      {prefix + "na%c3%afve.mp4", "/na\xC3\xAFve.mp4"},
      {prefix + "100%25.mp4", "/100%.mp4"},
      {prefix + "a+b.mp4", "/a+b.mp4"},  // a plus is a plus in a path
      {prefix + "a%3Fb%23c.mp4", "/a?b#c.mp4"},
      {prefix + "%FF%01.mp4", "/\xFF\x01.mp4"},  // names are bytes
      {prefix + "a%2Fb.mp4", "/a/b.mp4"},
      {prefix + "a.mp4?t=5&x=%zz", "/a.mp4"},  // the query is not part of the name
      {prefix + "a.mp4?", "/a.mp4"},
      // The page may name any media file on the machine, so a "..", plain or encoded, reaches
      // no further than an absolute path would; the server resolves the name before it checks
      // the type.
      {prefix + "home/u/../../etc/a.mp4", "/home/u/../../etc/a.mp4"},
      {prefix + "%2e%2e/%2E%2E/a.mp4", "/../../a.mp4"},
      {prefix + "/a.mp4", "//a.mp4"},
      // Not under the secret.
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/a.mp4", std::nullopt},
      {prefix.substr(0, prefix.size() - 1), std::nullopt},
      {prefix.substr(0, prefix.size() - 1) + "a.mp4", std::nullopt},
      {"/0123456789abcdef0123456789abcdee/a.mp4", std::nullopt},
      {"/1123456789abcdef0123456789abcdef/a.mp4", std::nullopt},
      {"/0123456789ABCDEF0123456789ABCDEF/a.mp4", std::nullopt},
      {"/x" + prefix + "a.mp4", std::nullopt},
      {"/0123456789abcdef?123456789abcdef/a.mp4", std::nullopt},
      {"http://127.0.0.1" + prefix + "a.mp4", std::nullopt},
      // Escapes that do not name a byte, or name the NUL no file name can hold.
      {prefix + "a%00.mp4", std::nullopt},
      {prefix + "a.mp4%00", std::nullopt},
      {prefix + "a%2.mp4", std::nullopt},
      {prefix + "a%G1.mp4", std::nullopt},
      {prefix + "a%1G.mp4", std::nullopt},
      {prefix + "a%%41.mp4", std::nullopt},
      {prefix + "a.mp4%4", std::nullopt},
      {prefix + "a.mp4%", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps a refusal apart from every real path, including the bare "/".
    EXPECT_EQ(request_file_path(c.target, prefix), c.path) << c.target;
  }
}

}  // namespace
}  // namespace qv
