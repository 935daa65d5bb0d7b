/*
 * Holds the wording that describes the manifest's fields to its authors, and the lookups that turn
 * it into text for the generated types and schemas. A constant table has one row per documented
 * field, found by the record's name and the field's key; a compile-time check keeps those pairs
 * unique. A caller first gets a row from doc_of, then passes it with the field's description to
 * doc_lines for the prose or to names_of for the accepted names. The NUL rule stands apart from
 * the table: it is found by running small samples through the decoder's own test.
 */
#include "bridge/field_docs.h"

#include <span>

#include "base/json_decode.h"
#include "base/json_writer.h"
#include "bridge/manifest_json.h"
#include "export/vocabulary.h"

namespace qv::api {
namespace {

// Said the same of a transform and of the values its animation reaches.
constexpr std::string_view kScaleDoc =
    "Size factor: 1 fits the frame (a picture element: its box).";
// Relative to the frame, so it holds at any output size: 0.25 on a frame 1920 pixels wide moves
// the centre 480 pixels right, and a negative value moves it left.
constexpr std::string_view kXDoc =
    "Offset of the centre to the right, in widths of the frame (0: centred).";
// Positive is down, as in pixel rows: -0.5 puts the centre on the frame's top edge, 0.5 on the
// bottom edge.
constexpr std::string_view kYDoc =
    "Offset of the centre downwards, in heights of the frame (0: centred).";
// A positive value turns clockwise, so 90 brings the top of the picture to the right.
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

// Compares each pair of rows once, at compile time only, so its quadratic cost never reaches the
// running program. It matters because doc_of returns the first match: a second row for a field
// would never be seen.
consteval bool each_field_once(std::span<const FieldDoc> docs) {
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Starting at i + 1 skips comparing a row with itself, which would always match. Three rows
    // give the pairs 0-1, 0-2 and 1-2.
    for (std::size_t j = i + 1; j < docs.size(); ++j) {
      // Both parts must match, because keys repeat across records: "durSec" has rows for
      // TransformAnim, Censor, RenderSegment and others.
      if (docs[i].record == docs[j].record && docs[i].key == docs[j].key) return false;
    }
  }
  // Also the answer for a table of no rows or one row, which has no pair to compare.
  return true;
}
// A duplicate row stops the build here instead of leaving one of the two texts unused.
static_assert(each_field_once(kFieldDocs), "a field has two rows in kFieldDocs");

// Whether "" is one of a field's names: where leaving the key out gives "", a page that
// writes every key writes "" there.
bool takes_empty(const FieldDesc& field) {
  // default_json holds JSON text, so an empty string is the two quote characters, not a string of
  // length 0. A default of null or 0 does not match, and a required field never takes "" by this
  // rule, whatever its default_json holds.
  return !field.required && field.default_json == R"("")";
}

}  // namespace

// The result points into the constant table: it stays valid for the whole run and must not be
// freed. Check it for null before passing it on, since names_of and doc_lines take a reference.
const FieldDoc* doc_of(std::string_view record, std::string_view key) {
  for (const FieldDoc& doc : kFieldDocs) {
    // Record and key are compared exactly, case included, so "dursec" finds nothing.
    if (doc.record == record && doc.key == key) return &doc;
  }
  // An ordinary outcome and not an error: a field may have no row.
  return nullptr;
}

// The names a field takes, as JSON strings.
std::vector<std::string> names_of(const FieldDesc& field, const FieldDoc& doc) {
  // Call this only for a row that has a name list. Unlike doc_lines, it follows doc.names without
  // testing it for null.
  std::vector<std::string> out;
  // The empty name goes first and comes from the field's default, not from the vocabulary. For a
  // list of a and b the result is "", "a", "b" when leaving the key out gives "", and "a", "b"
  // otherwise.
  if (takes_empty(field)) out.push_back(to_json(""));
  // to_json adds the quotes and any escapes, so a caller can place each entry in JSON as it is.
  for (std::string_view name : doc.names->names) out.push_back(to_json(name));
  return out;
}

// The field's doc, a sentence a line. For a field that takes names, the last says what
// another name does, in the words of the author's warnings.
std::vector<std::string> doc_lines(const FieldDesc& field, const FieldDoc& doc) {
  // The row's own text is the first line, so the result is never empty.
  std::vector<std::string> out = {std::string(doc.text)};
  // Rows without a vocabulary, such as those for numbers and flags, stop at one line.
  if (doc.names != nullptr) {
    // The parentheses are needed: + binds tighter than ?:, so without them the rest of the
    // sentence would join only the second opening. The full stop is added here, so the
    // vocabulary's `instead` text has to come without one.
    out.push_back((takes_empty(field) ? R"("" or another name: )" : "Another name: ") +
                  std::string(doc.names->instead) + ".");
  }
  return out;
}

// Tries two small documents under the key, a string holding a NUL and an array holding such a
// string, and reports which of them the decoder's path rule objects to. A change in that rule
// therefore shows up here without an edit.
NulRule nul_rule(std::string_view key) {
  auto refused = [&](std::string text) {
    // The parsed document is kept in a local because its root is read on the next line.
    auto doc = json::Document::parse(std::move(text));
    // A sample that failed to parse would count as not refused; the && also keeps root() from
    // being called on a failed parse.
    return doc && json::path_value_problem(key, doc->root()).has_value();
  };
  // The raw strings leave the backslash for the JSON parser to decode. A real NUL byte in the
  // literal would end the std::string built from it early. The order is that of NulRule's members,
  // here and then items; both are bool, so a swap would compile.
  return {refused(R"("\u0000")"), refused(R"(["\u0000"])")};
}

}  // namespace qv::api
