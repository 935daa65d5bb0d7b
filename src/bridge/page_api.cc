#include "bridge/page_api.h"

#include <cctype>
#include <map>
#include <set>
#include <span>

#include "base/json_writer.h"
#include "base/text.h"
#include "bridge/manifest_json.h"
#include "export/vocabulary.h"

namespace qv::api {
namespace {

// ---- What the manifest's fields mean ----

// Said the same of a transform and of the values its animation reaches.
constexpr std::string_view kScaleDoc =
    "Size factor: 1 fits the frame (a picture element: its box).";
constexpr std::string_view kXDoc =
    "Offset of the centre to the right, in widths of the frame (0: centred).";
constexpr std::string_view kYDoc =
    "Offset of the centre downwards, in heights of the frame (0: centred).";
constexpr std::string_view kRotationDoc = "Degrees, clockwise.";

// Each text says what the renderer does with the value (src/export/render, text_overlay.cc);
// a field without a row has no doc.
constexpr FieldDoc kFieldDocs[] = {
    field_doc<Crop>("l", "0 to 1 of the width cut off the left edge."),
    field_doc<Crop>("t", "0 to 1 of the height cut off the top edge."),
    field_doc<Crop>("r", "0 to 1 of the width cut off the right edge."),
    field_doc<Crop>("b", "0 to 1 of the height cut off the bottom edge."),

    field_doc<TransformTo>("scale", kScaleDoc),
    field_doc<TransformTo>("x", kXDoc),
    field_doc<TransformTo>("y", kYDoc),
    field_doc<TransformTo>("rotation", kRotationDoc),
    field_doc<TransformTo>("crop", "Ignored: a crop does not animate."),

    field_doc<TransformAnim>("to", "The values reached at the end of the animation."),
    field_doc<TransformAnim>("easing", "The pace of the move.", vocabulary::kEasing),
    field_doc<TransformAnim>("durSec", "Seconds from the item's start until it reaches `to`."),

    field_doc<Shake>("amp", "Largest offset, in widths and heights of the frame."),
    field_doc<Shake>("freq", "Shakes a second (Hz)."),

    field_doc<RenderTransform>("scale", kScaleDoc),
    field_doc<RenderTransform>("x", kXDoc),
    field_doc<RenderTransform>("y", kYDoc),
    field_doc<RenderTransform>("rotation", kRotationDoc),
    field_doc<RenderTransform>("crop", "Edges cut off, leaving black; timeline clips only."),
    field_doc<RenderTransform>("flipH", "Mirrored left to right."),
    field_doc<RenderTransform>("flipV", "Mirrored top to bottom."),
    field_doc<RenderTransform>("anim", "Moves from these values to anim.to."),
    field_doc<RenderTransform>(
        "shake", "A handheld shake; timeline clips only, where it takes the place of anim."),

    field_doc<XfadeSpec>("type",
                         "The transition into the next clip, one of ffmpeg's xfade transitions.",
                         vocabulary::kTransition),
    field_doc<XfadeSpec>("durationSec",
                         "Seconds; shortened to what the clips on either side hold."),

    field_doc<Effects>("vignette", "Darker corners, 0 (none) to 1."),
    field_doc<Effects>("grain", "Film grain, 0 (none) to 1."),
    field_doc<Effects>("glow", "A soft glow, 0 (none) to 1."),

    field_doc<Censor>("kind", "How the region is hidden.", vocabulary::kCensorKind),
    field_doc<Censor>("x", "Left edge, 0 to 1 of the frame's width."),
    field_doc<Censor>("y", "Top edge, 0 to 1 of the frame's height."),
    field_doc<Censor>("w", "Width, 0 to 1 of the frame's width."),
    field_doc<Censor>("h", "Height, 0 to 1 of the frame's height."),
    field_doc<Censor>("strength", "How coarse the blur or the blocks are, 0 to 1."),
    field_doc<Censor>("atSec", "Seconds from the clip's start."),
    field_doc<Censor>("durSec", "Seconds it lasts."),

    field_doc<RenderSegment>("sourcePath", "The video or picture file."),
    field_doc<RenderSegment>("srcInSec", "Seconds into the source where the clip starts."),
    field_doc<RenderSegment>(
        "durSec", "Seconds on the timeline, for durSec times speed seconds of the source."),
    field_doc<RenderSegment>("atSec", "Seconds on the timeline where it starts."),
    field_doc<RenderSegment>("isImage", "The source is a still picture."),
    field_doc<RenderSegment>("frozen", "Holds the frame at srcInSec for the whole clip."),
    field_doc<RenderSegment>("label", "Names the clip in error texts; \"\" names it by its path."),
    field_doc<RenderSegment>("xfadeToNext",
                             "A transition into the next clip; timeline clips only."),
    field_doc<RenderSegment>(
        "padTailSec",
        "Seconds the last frame is held after the clip; only on a timeline with transitions."),
    field_doc<RenderSegment>(
        "padHeadSec",
        "Seconds the first frame is held before the clip; only on a timeline with transitions."),
    field_doc<RenderSegment>("speed", "Playback speed factor (2: twice as fast); 0 or less is 1."),
    field_doc<RenderSegment>("transform", "Size, position and rotation of the picture."),
    field_doc<RenderSegment>("colorLook", "A colour grade.", vocabulary::kColorLook),
    field_doc<RenderSegment>("effects", "Vignette, grain and glow."),
    field_doc<RenderSegment>("fadeInSec", "Seconds of fading in from black at the start."),
    field_doc<RenderSegment>("fadeOutSec", "Seconds of fading out to black at the end."),
    field_doc<RenderSegment>("censors", "Regions hidden by a blur or a mosaic."),

    field_doc<AudioSource>("sourcePath", "The audio or video file whose sound plays."),
    field_doc<AudioSource>("srcInSec", "Seconds into the source where it starts."),
    field_doc<AudioSource>(
        "durSec", "Seconds on the timeline, for durSec times speed seconds of the source."),
    field_doc<AudioSource>("atSec", "Seconds on the timeline where it starts."),
    field_doc<AudioSource>("gain", "Volume factor: 1 as recorded; 0 or less is not heard."),
    field_doc<AudioSource>("label", "Names the source in error texts; \"\" names it by its path."),
    field_doc<AudioSource>("speed", "Tempo factor, pitch kept (2: twice as fast); 0 or less is 1."),
    field_doc<AudioSource>("fadeInSec", "Seconds of fading in from silence at the start."),
    field_doc<AudioSource>("fadeOutSec", "Seconds of fading out to silence at the end."),
    field_doc<AudioSource>("duck",
                           "Lowered under the sources that are not ducked, 0 (gently) to 1 (hard); "
                           "null: not ducked."),

    field_doc<Overlay>("text", "The text drawn; a blank one is not drawn."),
    field_doc<Overlay>("atSec", "Seconds on the timeline where it appears."),
    field_doc<Overlay>("durSec", "Seconds it shows; 0 or less: not drawn."),
    field_doc<Overlay>("xFrac", "Centre of the text across the frame, 0 to 1 of its width."),
    field_doc<Overlay>("yFrac", "Centre of the text down the frame, 0 to 1 of its height."),
    field_doc<Overlay>("scale", "Factor on sizePct; 0 or less is 1."),
    field_doc<Overlay>("color", "\"#RRGGBB\" (the # may be left out); anything else is white."),
    field_doc<Overlay>("sizePct",
                       "Text size in percent of the frame's height (times scale), at least 8 "
                       "pixels."),
    field_doc<Overlay>("fontId", "One of the bundled fonts.", vocabulary::kFontId),
    field_doc<Overlay>("upper", "Drawn in capitals."),
    field_doc<Overlay>("box", "A dark box behind the text."),
    field_doc<Overlay>("scrim", "A fainter, wider box behind the text; box wins."),
    field_doc<Overlay>("outline", "A dark outline around the letters."),
    field_doc<Overlay>("shadow", "A dark shadow below and right of the letters."),
    field_doc<Overlay>("entrance", "How the text comes in.", vocabulary::kEntrance),
    field_doc<Overlay>("entranceDurSec",
                       "Seconds the entrance takes; 0 is the fade out's length (half of durSec, "
                       "at most 0.35)."),
    field_doc<Overlay>("entranceDir", "The side \"slide-in\" comes from.",
                       vocabulary::kEntranceDir),
    field_doc<Overlay>("viaAss", "Left out when captionAss is burnt in, which draws it."),

    field_doc<OverlayEl>("png", "A PNG image in standard base64."),
    field_doc<OverlayEl>("transform", "Size, position and rotation; scale is of the box."),
    field_doc<OverlayEl>("atSec", "Seconds on the timeline where it appears."),
    field_doc<OverlayEl>("durSec", "Seconds it shows."),
    field_doc<OverlayEl>("z", "Stacking order: a higher z is drawn over a lower one."),
    field_doc<OverlayEl>("baseFrac",
                         "The box: 1 is the frame; less is a square baseFrac of the frame's width "
                         "on a side."),

    field_doc<RenderOutputSpec>("path", "The MP4 file written, a local path."),
    field_doc<RenderOutputSpec>("width", "Pixels, not 0."),
    field_doc<RenderOutputSpec>("height", "Pixels, not 0."),
    field_doc<RenderOutputSpec>("fps", "Frames per second, not 0."),

    field_doc<RenderManifest>("version", "The manifest's format: 1."),
    field_doc<RenderManifest>("output", "The file written, its picture size and frame rate."),
    field_doc<RenderManifest>("durationSec",
                              "Seconds the export lasts: the picture is cut to it or padded with "
                              "black, the sound with silence."),
    field_doc<RenderManifest>("video",
                              "The timeline: clips in atSec order, each after the one before "
                              "(overlaps are not mixed)."),
    field_doc<RenderManifest>("audio", "Sounds mixed over the whole export."),
    field_doc<RenderManifest>("overlays", "Texts drawn over the picture, layers and elements."),
    field_doc<RenderManifest>("captionAss",
                              "Subtitles in ASS form, burnt in where ffmpeg has its subtitles "
                              "filter; null or blank: none."),
    field_doc<RenderManifest>("overlayElements",
                              "Pictures drawn over the timeline and its layers, by z."),
    field_doc<RenderManifest>("videoLayers",
                              "Clips drawn over the timeline, each above the ones before it."),
};

consteval bool each_field_once(std::span<const FieldDoc> docs) {
  for (std::size_t i = 0; i < docs.size(); ++i) {
    for (std::size_t j = i + 1; j < docs.size(); ++j) {
      if (docs[i].record == docs[j].record && docs[i].key == docs[j].key) return false;
    }
  }
  return true;
}
static_assert(each_field_once(kFieldDocs), "a field has two rows in kFieldDocs");

const FieldDoc* doc_of(std::string_view record, std::string_view key) {
  for (const FieldDoc& doc : kFieldDocs) {
    if (doc.record == record && doc.key == key) return &doc;
  }
  return nullptr;
}

// Whether "" is one of a field's names: where leaving the key out gives "", a page that
// writes every key writes "" there.
bool takes_empty(const FieldDesc& field) {
  return !field.required && field.default_json == R"("")";
}

// The names a field takes, as JSON strings.
std::vector<std::string> names_of(const FieldDesc& field, const FieldDoc& doc) {
  std::vector<std::string> out;
  if (takes_empty(field)) out.push_back(to_json(""));
  for (std::string_view name : doc.names->names) out.push_back(to_json(name));
  return out;
}

// The field's doc, a sentence a line. For a field that takes names, the last says what
// another name does, in the words of the author's warnings.
std::vector<std::string> doc_lines(const FieldDesc& field, const FieldDoc& doc) {
  std::vector<std::string> out = {std::string(doc.text)};
  if (doc.names != nullptr) {
    out.push_back((takes_empty(field) ? R"("" or another name: )" : "Another name: ") +
                  std::string(doc.names->instead) + ".");
  }
  return out;
}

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

// ---- JSON Schema ----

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

std::string typescript_api(const CommandTable& commands, const std::vector<EventDesc>& events) {
  return TsWriter(commands, events).text();
}

std::string decoder_schema(const TypeDesc& root, std::string_view title, SchemaForm form) {
  return SchemaWriter(form).document(root, title);
}

std::string render_manifest_schema(SchemaForm form) {
  return decoder_schema(describe<RenderManifest>(),
                        form == SchemaForm::strict ? "RenderManifest (strict)" : "RenderManifest",
                        form);
}

}  // namespace qv::api
