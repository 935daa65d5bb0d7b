#include "bridge/page_api.h"

#include <cctype>
#include <map>
#include <set>

#include "base/json_writer.h"
#include "base/text.h"
#include "bridge/manifest_json.h"

namespace qv::api {
namespace {

// Where the decoder refuses a NUL byte in a string: asked of the decoder's own rule, so the
// descriptions follow it. `here` for a string under `key`, `items` for strings in an array.
struct NulRule {
  bool here = false;
  bool items = false;
};

NulRule nul_rule(std::string_view key) {
  auto refused = [&](std::string text) {
    auto doc = json::Document::parse(std::move(text));
    return doc && json::path_value_problem(key, doc->root()).has_value();
  };
  return {refused(R"("\u0000")"), refused(R"(["\u0000"])")};
}

const TypeDesc& unwrap_optional(const TypeDesc& type) {
  return type.kind == Kind::optional ? type.item() : type;
}

std::string range_text(const TypeDesc& type) {
  return "an integer from " + std::to_string(type.min) + " to " + std::to_string(type.max);
}

// Notes for a field or argument that its TypeScript type cannot carry.
std::vector<std::string> notes(const TypeDesc& type, NulRule nul) {
  std::vector<std::string> out;
  const TypeDesc& inner = unwrap_optional(type);
  if (inner.kind == Kind::integer) out.push_back(range_text(inner));
  if (inner.kind == Kind::array && unwrap_optional(inner.item()).kind == Kind::integer) {
    out.push_back("each item " + range_text(unwrap_optional(inner.item())));
  }
  if (nul.here && inner.kind == Kind::string) {
    out.push_back("a file path, which must not hold a NUL byte");
  }
  if (nul.items && inner.kind == Kind::array &&
      unwrap_optional(inner.item()).kind == Kind::string) {
    out.push_back("file paths, none of which may hold a NUL byte");
  }
  return out;
}

std::string ts_string(std::string_view text) { return to_json(text); }

// ---- TypeScript ----

enum class Direction { in, out };  // decoded from the page, encoded for the page

class TsWriter {
 public:
  TsWriter(const CommandTable& commands, const std::vector<EventDesc>& events)
      : commands_(commands), events_(events) {
    for (const auto& row : commands_.rows()) {
      for (const auto& arg : row.args) collect(arg.type(), Direction::in);
      collect(row.reply(), Direction::out);
    }
    for (const auto& event : events_) collect(event.payload(), Direction::out);
    // A record read and written in different shapes gets a second name for its input form.
    for (auto& [name, use] : records_) {
      use.in_name = use.out_name = std::string(name);
      if (use.in && use.out && body(*use.type, Direction::in) != body(*use.type, Direction::out)) {
        use.in_name += "Input";
      }
    }
  }

  std::string text() const {
    std::string out;
    out +=
        "// The page API of the QV Studio shell: window.__QV__ in the studio page.\n"
        "// Generated from the shell's command table by tools/page_api: do not edit by hand.\n"
        "//\n"
        "// Arguments are typed as the shell reads them: a key marked `?` may be left out and\n"
        "// then takes the default its comment names; unknown keys are ignored. The shell also\n"
        "// reads any record as an array of its fields in the order listed here. Replies and\n"
        "// event payloads carry every key of their type, with null for none.\n\n";
    for (const auto& [name, use] : records_) {
      if (use.out) out += interface(use, Direction::out);
      if (use.in && use.in_name != use.out_name) out += interface(use, Direction::in);
      if (use.in && !use.out) out += interface(use, Direction::in);
    }
    out += "/** Each command's arguments and reply. */\nexport interface QvCommands {\n";
    for (const auto& row : commands_.rows()) {
      out += "  " + ts_string(row.name) + ": { args: " + args_type(row) +
             "; reply: " + type(row.reply(), Direction::out) + " };\n";
    }
    out += "}\n\n/** Each event's payload. */\nexport interface QvEvents {\n";
    for (const auto& event : events_) {
      out += "  " + ts_string(event.name) + ": " + type(event.payload(), Direction::out) + ";\n";
    }
    out +=
        "}\n\n"
        "/** What a listener receives: the event's name and its payload. */\n"
        "export interface QvEventMessage<E extends keyof QvEvents> {\n"
        "  event: E;\n"
        "  payload: QvEvents[E];\n"
        "}\n\n"
        "export interface QvApi {\n";
    for (const auto& row : commands_.rows()) {
      std::vector<std::string> lines;
      for (const auto& arg : row.args) {
        auto arg_notes = notes(arg.type(), nul_rule(arg.key));
        if (!arg_notes.empty())
          lines.push_back("`" + std::string(arg.key) + "`: " + join(arg_notes, "; ") + ".");
      }
      out += doc(lines, "  ");
      out += "  invoke(command: " + ts_string(row.name) + ", args" + (row.args.empty() ? "?" : "") +
             ": " + args_type(row) + "): Promise<" + type(row.reply(), Direction::out) + ">;\n";
    }
    for (const auto& event : events_) {
      const std::string name = ts_string(event.name);
      out += "  listen(event: " + name + ", handler: (message: QvEventMessage<" + name +
             ">) => void): () => void;\n";
    }
    out +=
        "  /** A URL that a <video>, <audio> or <img> can load the local file `path` from. */\n"
        "  mediaUrl(path: string): string;\n"
        "}\n\n"
        "declare global {\n"
        "  interface Window {\n"
        "    /**\n"
        "     * The shell's API. invoke() resolves with the reply and rejects with the error\n"
        "     * text, a string; listen() returns a function that stops listening.\n"
        "     */\n"
        "    __QV__: QvApi;\n"
        "  }\n"
        "}\n";
    return out;
  }

 private:
  struct RecordUse {
    const TypeDesc* type = nullptr;
    bool in = false, out = false;
    std::string in_name, out_name;
  };

  void collect(const TypeDesc& t, Direction direction) {
    if (t.item) collect(t.item(), direction);
    if (t.kind != Kind::record) return;
    RecordUse& use = records_[t.record_name];
    use.type = &t;
    bool& seen = direction == Direction::in ? use.in : use.out;
    if (seen) return;
    seen = true;
    for (const auto& field : t.fields) collect(field.type(), direction);
  }

  static std::string doc(const std::vector<std::string>& lines, std::string_view indent) {
    if (lines.empty()) return "";
    if (lines.size() == 1) return std::string(indent) + "/** " + lines[0] + " */\n";
    std::string out = std::string(indent) + "/**\n";
    for (const auto& line : lines) out += std::string(indent) + " * " + line + "\n";
    return out + std::string(indent) + " */\n";
  }

  std::string type(const TypeDesc& t, Direction direction) const {
    switch (t.kind) {
      case Kind::null:
        return "null";
      case Kind::boolean:
        return "boolean";
      case Kind::number:
      case Kind::integer:
        return "number";
      case Kind::string:
        return "string";
      case Kind::array: {
        std::string item = type(t.item(), direction);
        if (item.find(' ') != std::string::npos) item = "(" + item + ")";
        return item + "[]";
      }
      case Kind::optional:
        return type(t.item(), direction) + " | null";
      case Kind::record: {
        const RecordUse& use = records_.at(t.record_name);
        return direction == Direction::in ? use.in_name : use.out_name;
      }
    }
    return "unknown";
  }

  std::string body(const TypeDesc& t, Direction direction) const {
    std::string out;
    for (const auto& field : t.fields) {
      std::vector<std::string> lines;
      // The NUL rule is the decoder's: replies carry whatever names the files have.
      const NulRule nul = direction == Direction::in ? nul_rule(field.key) : NulRule{};
      for (auto& note : notes(field.type(), nul)) {
        note[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
        lines.push_back(note + ".");
      }
      const bool may_omit = direction == Direction::in && !field.required;
      if (may_omit) lines.push_back("Default: " + field.default_json + ".");
      out += doc(lines, "  ");
      out += "  " + std::string(field.key) + (may_omit ? "?: " : ": ") +
             type(field.type(), direction) + ";\n";
    }
    return out;
  }

  std::string interface(const RecordUse& use, Direction direction) const {
    const std::string& name = direction == Direction::in ? use.in_name : use.out_name;
    return "export interface " + name + " {\n" + body(*use.type, direction) + "}\n\n";
  }

  std::string args_type(const CommandRow& row) const {
    if (row.args.empty()) return "Record<string, never>";
    std::vector<std::string> members;
    for (const auto& arg : row.args) {
      members.push_back(std::string(arg.key) + ": " + type(arg.type(), Direction::in));
    }
    return "{ " + join(members, "; ") + " }";
  }

  const CommandTable& commands_;
  const std::vector<EventDesc>& events_;
  std::map<std::string_view, RecordUse> records_;
};

// ---- JSON Schema ----

// Built as compact JSON text, then laid out by pretty().
class SchemaWriter {
 public:
  std::string schema(const TypeDesc& t, NulRule nul) {
    switch (t.kind) {
      case Kind::null:
        return R"({"type":"null"})";
      case Kind::boolean:
        return R"({"type":"boolean"})";
      case Kind::number:
        return R"({"type":"number"})";
      case Kind::integer:
        return R"({"type":"integer","minimum":)" + std::to_string(t.min) + R"(,"maximum":)" +
               std::to_string(t.max) + "}";
      case Kind::string:
        return nul.here ? R"({"type":"string","pattern":"^[^\\u0000]*$"})" : R"({"type":"string"})";
      case Kind::array:
        return R"({"type":"array","items":)" + schema(t.item(), {nul.items, false}) + "}";
      case Kind::optional:
        return R"({"anyOf":[)" + schema(t.item(), nul) + R"(,{"type":"null"}]})";
      case Kind::record:
        if (defined_.insert(t.record_name).second) records_.push_back(&t);
        return R"({"$ref":)" + to_json("#/$defs/" + std::string(t.record_name)) + "}";
    }
    return "{}";
  }

  // Records read as an object (unknown keys ignored) or as an array of their fields in
  // order, of which a tail of defaulted fields may be left out.
  std::string record(const TypeDesc& t) {
    std::size_t min_items = 0;
    std::vector<std::string> properties, required, items;
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      const FieldDesc& field = t.fields[i];
      std::string one = schema(field.type(), nul_rule(field.key));
      items.push_back(one);
      if (field.required) {
        min_items = i + 1;
        required.push_back(to_json(field.key));
      } else {
        one.pop_back();
        one += R"(,"default":)" + field.default_json + "}";
      }
      properties.push_back(to_json(field.key) + ":" + one);
    }
    return R"({"title":)" + to_json(t.record_name) +
           R"(,"anyOf":[{"type":"object","properties":{)" + join(properties, ",") +
           R"(},"required":[)" + join(required, ",") +
           R"(],"additionalProperties":true},{"type":"array","prefixItems":[)" + join(items, ",") +
           R"(],"items":false,"minItems":)" + std::to_string(min_items) + "}]}";
  }

  std::string document(const TypeDesc& root, std::string_view title) {
    std::string root_schema = schema(root, {});
    std::vector<std::string> defs;
    for (std::size_t i = 0; i < records_.size(); ++i) {  // record() may add more
      defs.push_back(to_json(records_[i]->record_name) + ":" + record(*records_[i]));
    }
    std::string text = R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":)" +
                       to_json(title) + R"(,"$comment":)" + to_json(kComment) + "," +
                       root_schema.substr(1, root_schema.size() - 2);
    if (!defs.empty()) text += R"(,"$defs":{)" + join(defs, ",") + "}";
    return pretty(text + "}");
  }

  // Two-space indentation; arrays and objects that hold no array or object stay on one line.
  static std::string pretty(const std::string& text);

 private:
  static constexpr std::string_view kComment =
      "Generated from the shell's decoder by tools/page_api: do not edit by hand. What the "
      "shell reads that this schema cannot tell: a key given twice in one object is refused "
      "(a JSON parser keeps one of them, so a validator never sees the other); an integer "
      "must be written as one (1920.0 and 1.92e3 are refused, though JSON Schema counts them "
      "as integers); a text must be valid Unicode (a lone UTF-16 surrogate such as \\ud83c, "
      "left by cutting an emoji in half, is refused). Unknown keys are ignored. A record may "
      "also be written as an array of its fields in order, leaving out a tail of defaulted "
      "ones; ajv's strict mode warns about such short tuples unless its strictTuples option "
      "is off. "
      "Accepted here means decoded: the export then checks the edit itself (its version, "
      "the output's size and frame rate, the clips and their files).";

  std::set<std::string_view> defined_;
  std::vector<const TypeDesc*> records_;
};

std::string SchemaWriter::pretty(const std::string& text) {
  // Finds the end of the value that starts at `i`, or npos when it holds an object or array
  // (only those are broken over lines).
  auto flat_end = [&](std::size_t i) -> std::size_t {
    if (text[i] != '{' && text[i] != '[') return std::string::npos;
    int depth = 0;
    bool in_string = false;
    for (std::size_t j = i; j < text.size(); ++j) {
      char c = text[j];
      if (in_string) {
        if (c == '\\') {
          ++j;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') in_string = true;
      if ((c == '{' || c == '[') && j != i) return std::string::npos;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return j;
      }
    }
    return std::string::npos;
  };
  std::string out;
  int indent = 0;
  bool in_string = false;
  auto newline = [&] { out += "\n" + std::string(2 * indent, ' '); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        std::size_t end = flat_end(i);
        if (end != std::string::npos) {
          // Flat: copy as is, with a space after each comma and colon.
          bool quoted = false;
          for (std::size_t j = i; j <= end; ++j) {
            char d = text[j];
            out += d;
            if (quoted) {
              if (d == '\\') {
                out += text[++j];
              } else if (d == '"') {
                quoted = false;
              }
            } else if (d == '"') {
              quoted = true;
            } else if (d == ',' || d == ':') {
              out += ' ';
            }
          }
          i = end;
          break;
        }
        out += c;
        ++indent;
        newline();
        break;
      }
      case '}':
      case ']':
        --indent;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out + "\n";
}

}  // namespace

std::string typescript_api(const CommandTable& commands, const std::vector<EventDesc>& events) {
  return TsWriter(commands, events).text();
}

std::string decoder_schema(const TypeDesc& root, std::string_view title) {
  return SchemaWriter().document(root, title);
}

std::string render_manifest_schema() {
  return decoder_schema(describe<RenderManifest>(), "RenderManifest");
}

}  // namespace qv::api
