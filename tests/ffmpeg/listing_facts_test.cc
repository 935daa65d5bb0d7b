// What the export learns of a source from ffmpeg's listing at log level "trace" (lines as
// Debian's ffmpeg prints them for camera, phone and download files), and from a copy of its
// packets: the key frames of a source without an index.
#include <gtest/gtest.h>

#include "ffmpeg/listing.h"

namespace qv {
namespace {

// Each listing goes through parse_probe() once. The loop then checks the facts of the whole file
// first and those of its picture last, since a row may have no picture to look at.
TEST(ListingFacts, ReadsWhatAPictureAndItsStreamsNeed) {
  struct Case {
    const char* name;
    const char* listing;
    // False in the last row only: that listing holds no "Input #0" line, so the format stays empty
    // and the start stays unset as well.
    bool opened;
    std::string format;
    std::optional<double> start;
    // `apart` comes from the "stream N: start_time" lines. Starts of 1.46667 and 1.45576 s differ
    // by about 11 ms and count as apart, while two streams at -0.007 s are together although
    // neither starts at 0. Rows without such lines expect false.
    bool has_video, cover_art, apart;
    // Of the first picture, when there is one.
    std::uint32_t display_width = 0, display_height = 0;
    // Rows without a picture leave out the fields from the display size on; these defaults are not
    // compared for them.
    FieldOrder field_order = FieldOrder::progressive;
    std::optional<double> fps = std::nullopt;
  };
  // The display size is the size as shown, not as coded. PAL's 720 pixels at SAR 64:45 become 720
  // * 64 / 45 = 1024 by 576, and a rotation of -90 degrees turns 1920x1080 into 1080x1920. A
  // listing that gives no SAR counts its pixels as square.
  const Case cases[] = {
      {"anamorphic PAL",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'pal.mp4':\n"
       "  Duration: 00:00:02.00, start: 0.000000, bitrate: 95 kb/s\n"
       "  Stream #0:0[0x1](und), 2, 1/12800: Video: h264 (High), 1 reference frame (avc1 / "
       "0x31637661), yuv420p(progressive, left), 720x576 (720x576) [SAR 64:45 DAR 16:9], 0/1, "
       "92 kb/s, 25 fps, 25 tbr, 12800 tbn (default)\n",
       true, "mov,mp4,m4a,3gp,3g2,mj2", 0.0, true, false, false, 1024, 576, FieldOrder::progressive,
       25.0},
      {"interlaced, top field first",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'i.mp4':\n"
       "  Duration: 00:00:02.00, start: 0.000000, bitrate: 95 kb/s\n"
       "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, "
       "bt709, top first), 1920x1080 [SAR 1:1 DAR 16:9], 5 kb/s, 25 fps, 25 tbr, 12800 tbn\n",
       true, "mov,mp4,m4a,3gp,3g2,mj2", 0.0, true, false, false, 1920, 1080, FieldOrder::top_first,
       25.0},
      {"phone video turned upright, bottom coded first",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'p.mov':\n"
       "  Duration: 00:00:03.00, start: 0.000000, bitrate: 95 kb/s\n"
       "  Stream #0:0[0x1](und): Video: h264 (High), yuv420p(tv, bottom coded first "
       "(swapped)), 1920x1080, 29.97 fps, 29.97 tbr, 90k tbn (default)\n"
       "    Side data:\n"
       "      displaymatrix: rotation of -90.00 degrees\n",
       true, "mov,mp4,m4a,3gp,3g2,mj2", 0.0, true, false, false, 1080, 1920,
       FieldOrder::bottom_first, 29.97},
      {"video half a second after its sound",
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55af34cd3880] stream 0: start_time: 0.5 duration: 3\n"
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55af34cd3880] stream 1: start_time: 0 duration: 3.5\n"
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'late.mp4':\n"
       "  Duration: 00:00:03.50, start: 0.000000, bitrate: 328 kb/s\n"
       "  Stream #0:0[0x1](und), 2, 1/15360: Video: h264 (High), yuv420p(progressive), "
       "320x240 [SAR 1:1 DAR 4:3], 288 kb/s, 30 fps, 30 tbr, 15360 tbn (default)\n"
       "  Stream #0:1[0x2](und), 1, 1/44100: Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, "
       "mono, fltp, 69 kb/s (default)\n",
       true, "mov,mp4,m4a,3gp,3g2,mj2", 0.0, true, false, true, 320, 240, FieldOrder::progressive,
       30.0},
      {"MPEG-TS starting late, its streams 11 ms apart",
       "[mpegts @ 0x563565270880] stream 0: start_time: 1.46667 duration: 20\n"
       "[mpegts @ 0x563565270880] stream 1: start_time: 1.45576 duration: 19.9837\n"
       "Input #0, mpegts, from 't.ts':\n"
       "  Duration: 00:00:20.01, start: 1.455756, bitrate: 3542 kb/s\n"
       "  Program 1\n"
       "  Stream #0:0[0x100], 3, 1/90000: Video: h264 (High) ([27][0][0][0] / 0x001B), "
       "yuv420p(progressive), 1280x720 [SAR 1:1 DAR 16:9], 0/1, 30 fps, 30 tbr, 90k tbn\n"
       "  Stream #0:1[0x101], 3, 1/90000: Audio: mp2 ([3][0][0][0] / 0x0003), 44100 Hz, mono, "
       "s16p, 64 kb/s\n",
       true, "mpegts", 1.455756, true, false, true, 1280, 720, FieldOrder::progressive, 30.0},
      {"streams together at 0 (WebM's own 7 ms are the file's start)",
       "[matroska,webm @ 0x558f1c140880] stream 0: start_time: -0.007 duration: NOPTS\n"
       "[matroska,webm @ 0x558f1c140880] stream 1: start_time: -0.007 duration: NOPTS\n"
       "Input #0, matroska,webm, from 'web.webm':\n"
       "  Duration: 00:00:02.01, start: -0.007000, bitrate: 401 kb/s\n"
       "  Stream #0:0, 1, 1/1000: Video: vp9 (Profile 0), 1 reference frame, yuv420p(tv, "
       "progressive), 320x240, 0/1, SAR 1:1 DAR 4:3, 30 fps, 30 tbr, 1k tbn\n"
       "  Stream #0:1, 1, 1/1000: Audio: opus, 48000 Hz, mono, fltp, delay 312\n",
       true, "matroska,webm", -0.007, true, false, false, 320, 240, FieldOrder::progressive, 30.0},
      {"an MP3 whose only picture is its cover",
       "Input #0, mp3, from 'cover.mp3':\n"
       "  Duration: 00:00:02.04, start: 0.025056, bitrate: 105 kb/s\n"
       "  Stream #0:0, 50, 1/14112000: Audio: mp3, 44100 Hz, mono, fltp, 64 kb/s\n"
       "  Stream #0:1, 1, 1/90000: Video: mjpeg (Baseline), 1 reference frame, "
       "yuvj420p(pc, bt470bg/unknown/unknown, center), 300x300 [SAR 1:1 DAR 1:1], 0/1, 90k "
       "tbr, 90k tbn (attached pic)\n",
       true, "mp3", 0.025056, false, true, false},
      {"not media at all",
       "Opening an input file: text.mp4.\n"
       "[AVIOContext @ 0x55846978f480] Statistics: 5 bytes read, 0 seeks\n"
       "text.mp4: Invalid data found when processing input\n",
       false, "", std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaProbe probe = parse_probe(c.listing);
    EXPECT_EQ(probe.opened, c.opened);
    EXPECT_EQ(probe.format, c.format);
    // An exact comparison of optional doubles: an unset start equals only an unset one, so a file
    // that starts at 0.0 is told from one whose start is unknown.
    EXPECT_EQ(probe.start_sec, c.start);
    EXPECT_EQ(probe.has_video, c.has_video);
    EXPECT_EQ(probe.cover_art, c.cover_art);
    EXPECT_EQ(probe.streams_start_apart(), c.apart);
    const VideoStreamInfo* picture = probe.picture();
    // Has to be an ASSERT, since the lines below dereference the pointer. The MP3 row expects null
    // here although its listing has a Video line: an attached cover sets cover_art and is no
    // picture.
    ASSERT_EQ(picture != nullptr, c.has_video);
    if (picture == nullptr) continue;
    EXPECT_EQ(picture->display_width(), c.display_width);
    EXPECT_EQ(picture->display_height(), c.display_height);
    EXPECT_EQ(picture->field_order, c.field_order);
    EXPECT_EQ(picture->fps, c.fps);
    // The page is told the same.
    EXPECT_EQ(probe.display_width, c.display_width);
    EXPECT_EQ(probe.display_height, c.display_height);
    // Both field orders, top first and bottom first, make the probe interlaced; the page gets only
    // this yes or no.
    EXPECT_EQ(probe.interlaced, c.field_order != FieldOrder::progressive);
  }
}

// The cause is the text after the file's name on the line that names it, so the caller has to pass
// the path just as ffmpeg printed it.
TEST(ListingFacts, NamesWhyAFileCannotBeOpened) {
  // The path itself holds a colon and a space. Cutting the line at its first ": " would give
  // "b.mp4: Invalid data..." instead of the cause alone.
  const std::string listing =
      "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5645f5f0e880] moov atom not found\n"
      "/media/a: b.mp4: Invalid data found when processing input\n";
  EXPECT_EQ(listing_problem(listing, "/media/a: b.mp4"),
            "Invalid data found when processing input");
  // No line names the file: its last line says most.
  EXPECT_EQ(listing_problem("[x] one\nsomething else went wrong\n\n", "f.mp4"),
            "something else went wrong");
}

// In framecrc rows the second column is the decoding time and the third the presentation time,
// both in units of the "#tb" line. A row without an F= field is a key frame, and F=0x0 is not. Of
// the five rows that leaves the first, the fourth and the fifth.
TEST(ListingFacts, KeyFramesOfACopiedStreamOnTheFilesClock) {
  // ffmpeg -copyts -i t.ts -map 0:v:0 -c copy -f framecrc -
  const std::string framecrc =
      "#tb 0: 1/90000\n"
      "#media_type 0: video\n"
      "0,     126000,     132000,     3000,      782, 0x45ba06fb, S=1,        1\n"
      "0,     129000,     138000,     3000,       24, 0x424307cf, F=0x0, S=1,        1\n"
      "0,     132000,     135000,     3000,       18, 0x18d7040e, F=0x0\n"
      "0,    1023000,    1029000,     3000,       93, 0x9cfc1ee4, S=1,        1\n"
      "0,    1026000,    1032000,     3000,       93, 0x9cfc1ee4, F=0x5\n";
  // The second argument is the file's start in seconds and is taken off each time. For the first
  // key frame, presentation is 132000 / 90000 - 1.4 = 0.0667 s and decoding is 126000 / 90000 -
  // 1.4 = 0 s.
  const auto keys = parse_key_frames(framecrc, 1.4);
  ASSERT_EQ(keys.size(), 3u);
  // `first` is the presentation time and `second` the decoding time. They differ where frames are
  // reordered, so swapping them would fail here: 0.0667 against 0.
  EXPECT_NEAR(keys[0].first, 132000.0 / 90000 - 1.4, 1e-9);
  EXPECT_NEAR(keys[0].second, 126000.0 / 90000 - 1.4, 1e-9);
  EXPECT_NEAR(keys[1].first, 1029000.0 / 90000 - 1.4, 1e-9);
  EXPECT_NEAR(keys[2].second, 1026000.0 / 90000 - 1.4, 1e-9);  // F=0x5 has the key bit

  // The two probes differ in nothing but their format, so the differing answers must come from
  // that name.
  MediaProbe ts;
  ts.format = "mpegts";
  MediaProbe mp4;
  mp4.format = "mov,mp4,m4a,3gp,3g2,mj2";
  EXPECT_TRUE(seeks_without_index(ts));
  EXPECT_FALSE(seeks_without_index(mp4));
}

}  // namespace
}  // namespace qv
