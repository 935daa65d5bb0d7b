/*
 * Reads a JSON text by recursive descent to find its first fault and describe it with path, line
 * and column. The value step looks at one character and hands over to the step for that kind, and
 * objects and arrays call it again for their items. The steps share one position, which they move
 * past what they accept, and a stack of keys and indexes that gives the path. The first false ends
 * the whole scan, and only then is the byte offset turned into a line and column.
 */
#include "base/json_syntax.h"

#include <simdjson.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace qv::json {
namespace {

bool is_hex(char c) {
  return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
}

// The grammar of a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_syntax(std::string_view n) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n.size() && is_ascii_digit(n[i])) ++i;
    return i > start;
  };
  if (i < n.size() && n[i] == '-') ++i;
  // A leading 0 is the entire whole part: "01" stops after the 0 and fails the length test at the
  // end.
  if (i < n.size() && n[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n.size() && n[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
    ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n.size();
}

// Reads a text as JSON up to its first fault. Each step returns false once a fault is
// found, which then stays as the one to tell.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<SyntaxFault> first_fault() {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      fault("a byte order mark (U+FEFF) is not JSON");
    } else if (value()) {
      skip_space();
      if (pos_ < text_.size()) fault("text after the JSON value, found " + found());
    }
    if (fault_) place(*fault_);
    // The fault is moved out, so a scanner serves for one call.
    return std::move(fault_);
  }

 private:
  bool fault(std::string problem) { return fault_at(pos_, std::move(problem)); }
  // Copies the path as it stands now and returns false, so that a step can record a fault and give
  // up in one statement. Steps must return at once on false, or a later fault would replace the
  // first.
  bool fault_at(std::size_t at, std::string problem) {
    std::string path;
    for (const std::string& part : path_) {
      if (!path.empty() && part.front() != '[') path += '.';
      path += part;
    }
    fault_ = SyntaxFault{std::move(path), std::move(problem)};
    fault_pos_ = at;
    return false;
  }

  // The line and column of the fault, counted once it is known.
  void place(SyntaxFault& f) const {
    for (std::size_t i = 0; i < fault_pos_ && i < text_.size(); ++i) {
      // Continuation bytes (10xxxxxx) add no column, so columns count characters: in ["é", x] the
      // x is at byte offset 7 but in column 7, not 8. Only '\n' starts a new line; a '\r' counts
      // as a column.
      if (text_[i] == '\n') {
        ++f.line;
        f.column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++f.column;
      }
    }
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // What stands at the scan's position, for a fault's text.
  std::string found() const {
    if (pos_ >= text_.size()) return "the end of the text";
    const Utf8Char c = utf8_decode_at(text_, pos_);
    return "'" + printable_text(text_.substr(pos_, c.length)) + "'";
  }

  void skip_space() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++pos_;
  }

  bool value() {
    skip_space();
    if (pos_ >= text_.size()) return fault("expected a value, found the end of the text");
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      // Tested before the count goes up, so 1024 open arrays and objects pass and the next one is
      // refused. As each level is a nested call, this also bounds the recursion.
      if (depth_ == kMaxJsonDepth) {
        return fault("more than " + std::to_string(kMaxJsonDepth) + " arrays and objects nested");
      }
      ++depth_;
      const bool ok = c == '{' ? object() : array();
      --depth_;
      return ok;
    }
    if (c == '"') return string(nullptr, "");
    if (c == '-' || is_ascii_digit(c)) return number();
    if (c == 't' || c == 'f' || c == 'n') return word();
    return fault("expected a value, found " + found());
  }

  bool object() {
    ++pos_;
    skip_space();
    // Tested only straight after the '{'. After a comma the loop demands a key, so {"a":1,} is a
    // fault.
    if (at('}')) {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      if (!at('"')) return fault("expected a key in double quotes, found " + found());
      std::string key;
      // The key is not on the path yet, so a fault inside it is reported under the enclosing
      // object; the suffix tells that the key is meant.
      if (!string(&key, " in a key")) return false;
      skip_space();
      if (!at(':')) return fault("expected ':' after the key, found " + found());
      ++pos_;
      path_.push_back(std::move(key));
      // The path needs no pop on failure: the fault has already copied it and the scan is ending.
      if (!value()) return false;
      path_.pop_back();
      if (const After after = after_item('}'); after != After::next) return after == After::end;
    }
  }

  bool array() {
    ++pos_;
    skip_space();
    if (at(']')) {
      ++pos_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      path_.push_back("[" + std::to_string(i) + "]");
      // After a comma a value must follow: [1,] fails here with the path "[1]" and "expected a
      // value, found ']'".
      if (!value()) return false;
      path_.pop_back();
      if (const After after = after_item(']'); after != After::next) return after == After::end;
    }
  }

  // What follows an item of an object or an array: a ',' and the next item, the list's
  // `close`, or a fault, which is recorded.
  enum class After { next, end, fault };
  After after_item(char close) {
    skip_space();
    if (at(',') || at(close)) {
      // Read before the position moves, because at() looks at the current character.
      const bool next = at(',');
      ++pos_;
      return next ? After::next : After::end;
    }
    fault(std::string("expected ',' or '") + close + "', found " + found());
    return After::fault;
  }

  // A string at the position; decoded into `out` when there is one (a key, for paths).
  bool string(std::string* out, std::string_view where) {
    // Kept so that an unclosed string is reported at its opening quote, not at the end of the
    // text.
    const std::size_t open = pos_++;
    while (true) {
      if (pos_ >= text_.size()) return fault_at(open, "string not closed" + std::string(where));
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // The escape step moves the position itself.
        if (!escape(out, where)) return false;
        continue;
      }
      if (c < 0x20) {
        return fault("control character " + printable_text(text_.substr(pos_, 1)) +
                     " must be written as an escape" + std::string(where));
      }
      const Utf8Char ch = utf8_decode_at(text_, pos_);
      if (!ch.valid) {
        return fault("invalid UTF-8: byte " + printable_text(text_.substr(pos_, 1)) +
                     std::string(where));
      }
      if (out) out->append(text_.substr(pos_, ch.length));
      pos_ += ch.length;
    }
  }

  bool escape(std::string* out, std::string_view where) {
    const std::size_t start = pos_;
    if (pos_ + 1 >= text_.size()) return fault_at(start, "string not closed" + std::string(where));
    const char kind = text_[pos_ + 1];
    constexpr std::string_view kSimple = "\"\\/bfnrt";
    constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
    // The two tables pair by index: 'n' is at 5 in the first, and a line feed is at 5 in the
    // second.
    if (const std::size_t k = kSimple.find(kind); k != std::string_view::npos) {
      if (out) *out += kMeaning[k];
      pos_ += 2;
      return true;
    }
    if (kind != 'u') {
      const Utf8Char c = utf8_decode_at(text_, pos_ + 1);
      return fault_at(start, "invalid escape \\" +
                                 printable_text(text_.substr(pos_ + 1, c.length)) +
                                 std::string(where));
    }
    const auto unit = code_unit(start + 2);
    if (!unit) {
      const std::string_view digits = text_.substr(start + 2, 4);
      return fault_at(start, "invalid escape \\u" +
                                 printable_text(digits.substr(0, digits.find('"'))) +
                                 ": \\u takes four hexadecimal digits" + std::string(where));
    }
    const std::string lone = "lone UTF-16 surrogate " + std::string(text_.substr(start, 6));
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fault_at(start, lone + std::string(where));
    pos_ += 6;
    char32_t code = *unit;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      // A high surrogate counts only with the low one after it, as one character.
      const auto low = text_.substr(pos_).starts_with("\\u") ? code_unit(pos_ + 2) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return fault_at(start, lone + std::string(where));
      code = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      pos_ += 6;
    }
    if (out) utf8_append(*out, code);
    return true;
  }

  // The value of the four hex digits at `from`, if there are four.
  std::optional<char32_t> code_unit(std::size_t from) const {
    // Clamped because substr throws when it starts past the end.
    const std::string_view digits = text_.substr(std::min(from, text_.size()), 4);
    if (digits.size() < 4) return std::nullopt;
    char32_t value = 0;
    for (char c : digits) {
      if (!is_hex(c)) return std::nullopt;
      // Shifts in one digit at a time: "00e9" ends as 14 * 16 + 9 = 233.
      value = value * 16 +
              static_cast<char32_t>(is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10);
    }
    return value;
  }

  bool number() {
    const std::size_t start = pos_;
    // Takes every character that could belong to a number, in whatever order, so that a bad one
    // such as 1.2.3 is shown whole in the fault.
    while (pos_ < text_.size() && (is_ascii_digit(text_[pos_]) || at('-') || at('+') || at('.') ||
                                   ascii_lower(text_[pos_]) == 'e')) {
      ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (!is_number_syntax(token)) return fault_at(start, "invalid number " + std::string(token));
    // Which numbers are in range is the parser's own call: 1e400 is refused, 1e-400 is 0.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element ignored;
    // The grammar has passed by now, so a refusal is told as a range fault. The token is copied
    // into a padded string because simdjson reads past the end.
    if (parser.parse(simdjson::padded_string(token)).get(ignored) != simdjson::SUCCESS) {
      return fault_at(start, "number " + std::string(token) + " is out of range");
    }
    return true;
  }

  bool word() {
    for (std::string_view word : {"true", "false", "null"}) {
      // Matches a prefix only: for "trueish" this accepts "true", and the caller then faults the
      // 'i' that follows.
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return true;
      }
    }
    std::size_t end = pos_;
    while (end < text_.size() && is_ascii_alnum(text_[end])) ++end;
    return fault("expected a value, found '" + printable_text(text_.substr(pos_, end - pos_)) +
                 "'");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Decoded keys and "[i]" parts, from the root to the value being read.
  std::vector<std::string> path_;
  std::optional<SyntaxFault> fault_;
  // A byte offset into the text.
  std::size_t fault_pos_ = 0;
};

}  // namespace

std::string SyntaxFault::text() const {
  std::string where = " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  return (path.empty() ? problem : path + ": " + problem) + where;
}

std::optional<SyntaxFault> find_syntax_fault(std::string_view text) {
  return Scanner(text).first_fault();
}

}  // namespace qv::json
