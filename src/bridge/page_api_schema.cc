// The JSON Schema (draft 2020-12) of what the decoder accepts, from the command table's type
// descriptions (bridge/type_desc.h): each record in its object and its array form, each
// field described by its doc (bridge/field_docs.h), in a loose form that takes everything
// the shell reads and a strict one for editors and CI. The page's types are in page_api.cc.
#include "bridge/page_api.h"

#include <set>

#include "base/json_writer.h"
#include "base/text.h"
#include "bridge/field_docs.h"
#include "bridge/manifest_json.h"

namespace qv::api {
namespace {

// Built as compact JSON text, then laid out by pretty().
class SchemaWriter {
 public:
  explicit SchemaWriter(SchemaForm form) : form_(form) {}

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
      std::string one = field_schema(t, field);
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
           R"(},"required":[)" + join(required, ",") + R"(],"additionalProperties":)" +
           (form_ == SchemaForm::strict ? "false" : "true") +
           R"(},{"type":"array","prefixItems":[)" + join(items, ",") +
           R"(],"items":false,"minItems":)" + std::to_string(min_items) + "}]}";
  }

  // A field's schema with its doc as the description. A field that takes names lists them:
  // the strict form takes nothing else, the loose one any string, as the shell does.
  std::string field_schema(const TypeDesc& record, const FieldDesc& field) {
    const FieldDoc* about = doc_of(record.record_name, field.key);
    std::string one;
    if (about != nullptr && about->names != nullptr && field.type().kind == Kind::string) {
      const std::string names = "[" + join(names_of(field, *about), ",") + "]";
      one = form_ == SchemaForm::strict
                ? R"({"type":"string","enum":)" + names + "}"
                : R"({"anyOf":[{"enum":)" + names + R"(},{"type":"string"}]})";
    } else {
      one = schema(field.type(), nul_rule(field.key));
    }
    if (about != nullptr) {
      one =
          R"({"description":)" + to_json(join(doc_lines(field, *about), " ")) + "," + one.substr(1);
    }
    return one;
  }

  std::string document(const TypeDesc& root, std::string_view title) {
    std::string root_schema = schema(root, {});
    std::vector<std::string> defs;
    for (std::size_t i = 0; i < records_.size(); ++i) {  // record() may add more
      defs.push_back(to_json(records_[i]->record_name) + ":" + record(*records_[i]));
    }
    std::string text = R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":)" +
                       to_json(title) + R"(,"$comment":)" + to_json(comment()) + "," +
                       root_schema.substr(1, root_schema.size() - 2);
    if (!defs.empty()) text += R"(,"$defs":{)" + join(defs, ",") + "}";
    return pretty(text + "}");
  }

  // Two-space indentation; arrays and objects that hold no array or object stay on one line.
  static std::string pretty(const std::string& text);

 private:
  // The $comment, in parts: the strict form puts its own word in place of the sentence on
  // unknown keys.
  static constexpr std::string_view kGenerated =
      "Generated from the shell's decoder by tools/page_api: do not edit by hand. ";
  static constexpr std::string_view kCannotTell =
      "What the "
      "shell reads that this schema cannot tell: a key given twice in one object is refused "
      "(a JSON parser keeps one of them, so a validator never sees the other); an integer "
      "must be written as one (1920.0 and 1.92e3 are refused, though JSON Schema counts them "
      "as integers); a text must be valid Unicode (a lone UTF-16 surrogate such as \\ud83c, "
      "left by cutting an emoji in half, is refused). ";
  static constexpr std::string_view kUnknownKeys = "Unknown keys are ignored. ";
  static constexpr std::string_view kStrict =
      "This is the strict form, for editors and CI: it also refuses keys the shell ignores "
      "and names outside a field's list, which the shell draws as the field's description "
      "says; render-manifest.schema.json accepts everything the shell reads. ";
  static constexpr std::string_view kArraysAndChecks =
      "A record may "
      "also be written as an array of its fields in order, leaving out a tail of defaulted "
      "ones; ajv's strict mode warns about such short tuples unless its strictTuples option "
      "is off. "
      "Accepted here means decoded: the export then checks the edit itself (its version, "
      "the output's size and frame rate, the clips and their files).";

  std::string comment() const {
    std::string out(kGenerated);
    if (form_ == SchemaForm::strict) out += kStrict;
    out += kCannotTell;
    if (form_ == SchemaForm::loose) out += kUnknownKeys;
    return out + std::string(kArraysAndChecks);
  }

  SchemaForm form_;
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

std::string decoder_schema(const TypeDesc& root, std::string_view title, SchemaForm form) {
  return SchemaWriter(form).document(root, title);
}

std::string render_manifest_schema(SchemaForm form) {
  return decoder_schema(describe<RenderManifest>(),
                        form == SchemaForm::strict ? "RenderManifest (strict)" : "RenderManifest",
                        form);
}

}  // namespace qv::api
