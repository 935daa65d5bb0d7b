#include "bridge/page_api.h"

#include <cctype>
#include <map>

#include "base/json_writer.h"
#include "base/text.h"
#include "bridge/field_docs.h"
#include "bridge/manifest_json.h"

namespace qv::api {
namespace {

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
      const FieldDoc* about = doc_of(t.record_name, field.key);
      if (about != nullptr) lines = doc_lines(field, *about);
      // The NUL rule is the decoder's: replies carry whatever names the files have.
      const NulRule nul = direction == Direction::in ? nul_rule(field.key) : NulRule{};
      for (auto& note : notes(field.type(), nul)) {
        note[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
        lines.push_back(note + ".");
      }
      const bool may_omit = direction == Direction::in && !field.required;
      if (may_omit) lines.push_back("Default: " + field.default_json + ".");
      out += doc(lines, "  ");
      const std::string head = "  " + std::string(field.key) + (may_omit ? "?:" : ":");
      std::string declared = field_type(field, about, direction);
      // A long union of names goes one name a line, as formatters lay it out.
      if (head.size() + declared.size() + 2 > kLineWidth && about != nullptr &&
          about->names != nullptr) {
        declared = "\n    | " + replace_all(declared, " | ", "\n    | ");
      } else {
        declared = " " + declared;
      }
      out += head + declared + ";\n";
    }
    return out;
  }

  // A field that takes names is their union, which editors complete, with any other string
  // still allowed as the shell reads it: `string & {}` keeps the names from merging into it.
  std::string field_type(const FieldDesc& field, const FieldDoc* about, Direction direction) const {
    if (about == nullptr || about->names == nullptr || field.type().kind != Kind::string) {
      return type(field.type(), direction);
    }
    return join(names_of(field, *about), " | ") + " | (string & {})";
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

  static constexpr std::size_t kLineWidth = 100;

  const CommandTable& commands_;
  const std::vector<EventDesc>& events_;
  std::map<std::string_view, RecordUse> records_;
};

}  // namespace

std::string typescript_api(const CommandTable& commands, const std::vector<EventDesc>& events) {
  return TsWriter(commands, events).text();
}

}  // namespace qv::api
