/*
 * Drives page commands by name and JSON arguments through the application's command table and
 * compares the replies as text. Most tests use the fixture's call, which returns the reply, while
 * the threading tests use invoke, which hands the reply to a callback. A reply holds either JSON
 * or an error text, so tests check which one it is before reading it. Exact texts are pinned
 * because command names, key order and error wording are what a caller sees.
 */
#include "bridge/command_table.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/app_fixture.h"

namespace qv {
namespace {

using testing::AppFixture;

// Compares the whole list, so a command that is added, renamed or moved has to be changed here
// too.
TEST(CommandTable, RegistersTheCommandsInTableOrder) {
  AppFixture f;
  std::vector<std::string_view> names;
  for (const auto& row : f.app().commands().rows()) names.push_back(row.name);
  // The page-facing order.
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "update_install", "update_check",   "proxy_remove",     "proxy_clear_all",
                       "proxy_storage",  "split_audio",    "cancel_proxy",     "make_proxy",
                       "proxy_lookup",   "proxy_key",      "probe_media",      "cancel_export",
                       "export_render",  "check_manifest", "pick_export_path", "library_delete",
                       "library_write",  "library_read",   "project_save",     "project_load",
                       "save_recording", "paths_exist",    "pick_media",       "opened_media",
                       "enhance_local",  "secure_get",     "secure_set",       "secure_delete"}));
}

// The rows go from the outside in: an unknown name (case counts), a missing argument, a wrong
// type, then a fault inside an argument. There the message adds the path within it, such as [2]
// for the 300 in the byte array.
TEST(CommandTable, RejectsBeforeTheBodyRuns) {
  AppFixture f;
  struct Case {
    const char* command;
    // A key given twice is an error both among the arguments and inside a record, so neither value
    // wins silently.
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"Paths_exist", R"({"paths":[]})", "command \"Paths_exist\" not found"},
      {"no_such_command", "{}", "command \"no_such_command\" not found"},
      {"library_write", R"({"key":"k"})",
       "missing argument \"json\" for command \"library_write\""},
      {"library_write", R"({"key":7,"json":"{}"})",
       "invalid argument \"key\" for command \"library_write\": expected string, found integer 7"},
      {"library_write", R"({"key":"k","json":null})",
       "invalid argument \"json\" for command \"library_write\": expected string, found null"},
      {"library_write", R"({"key":"k","key":"j","json":"{}"})",
       "invalid arguments for command \"library_write\": argument \"key\" is given twice"},
      {"library_write", R"(["k","{}"])",
       "invalid arguments for command \"library_write\": expected an object, found array"},
      {"save_recording", R"({"bytes":[1,2,300],"ext":"webm"})",
       "invalid argument \"bytes\" for command \"save_recording\": [2]: expected byte (an "
       "integer from 0 to 255), found integer 300"},
      {"paths_exist", R"({"paths":["/a",null]})",
       "invalid argument \"paths\" for command \"paths_exist\": [1]: expected string, found null"},
      {"enhance_local", R"({"inputPath":"x","opts":{"sampleRate":-1}})",
       "invalid argument \"opts\" for command \"enhance_local\": sampleRate: expected u32 (an "
       "integer from 0 to 4294967295), found integer -1"},
      {"enhance_local", R"({"inputPath":"x","opts":{"sampleRate":1,"sampleRate":2}})",
       "invalid argument \"opts\" for command \"enhance_local\": duplicate field \"sampleRate\""},
      {"enhance_local", R"({"inputPath":"x"})",
       "missing argument \"opts\" for command \"enhance_local\""},
  };
  for (const auto& c : cases) {
    auto reply = f.call(c.command, c.args);
    ASSERT_FALSE(reply) << c.command << " " << c.args;
    EXPECT_EQ(reply.error(), c.error);
  }
  // Nothing reached a body: not even the data directory was created.
  EXPECT_FALSE(std::filesystem::exists(f.data()));
}

// One text is cut off inside an array, the other holds a byte that is not UTF-8.
TEST(CommandTable, ArgumentsThatAreNotJsonAreRejectedWithTheParserReason) {
  AppFixture f;
  for (std::string args : {std::string("{\"paths\":["), std::string("{\"key\":\"\xFF\"}")}) {
    auto reply = f.call("library_read", args);
    ASSERT_FALSE(reply);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the parser's own reason open.
    EXPECT_EQ(reply.error().rfind("invalid arguments for command \"library_read\": ", 0), 0u)
        << reply.error();
  }
}

// Unlike a duplicate or missing key, an unknown one does not stop the command, whatever its value
// holds.
TEST(CommandTable, ExtraKeysAreIgnored) {
  AppFixture f;
  auto reply = f.call("paths_exist", R"({"paths":[],"unexpected":{"deep":[1,2]}})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "[]");
}

// The second text lacks "opts". Its reply must come from another thread as well, which shows that
// a decoding error is not answered on the calling thread.
TEST(CommandTable, AsyncCommandsReplyFromAPoolThreadAndDecodeThere) {
  AppFixture f;
  for (const char* args : {R"({"inputPath":"","opts":{}})", R"({"inputPath":""})"}) {
    // A promise can be set only once, so each call gets a new one.
    std::promise<std::thread::id> replied_on;
    f.app().invoke("enhance_local", args,
                   [&](Reply) { replied_on.set_value(std::this_thread::get_id()); });
    // Waiting here also keeps the promise alive until the callback, which holds it by reference,
    // has set it.
    EXPECT_NE(replied_on.get_future().get(), std::this_thread::get_id()) << args;
  }
}

TEST(CommandTable, ManyConcurrentAsyncCallsEachGetTheirReply) {
  AppFixture f;
  constexpr int kCalls = 200;
  // Sized before the first call and never resized, since the callbacks refer to its elements from
  // other threads.
  std::vector<std::promise<Reply>> replies(kCalls);
  // The index is captured by value because the loop moves on before a reply arrives. Each callback
  // sets just its own promise, so a reply delivered twice would be an error and a lost one would
  // leave the wait below hanging.
  for (int i = 0; i < kCalls; ++i) {
    f.app().invoke("enhance_local", R"({"inputPath":"x","opts":{"sampleRate":48000}})",
                   [&, i](Reply r) { replies[i].set_value(std::move(r)); });
  }
  for (auto& p : replies) {
    auto reply = p.get_future().get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().rfind("On-device audio cleanup is disabled in this build", 0), 0u);
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The commands run against an empty data directory and paths that do not exist, so the replies are
// fixed. Comparing text rather than parsed JSON is what makes the key order count; absent values
// appear as null instead of being left out.
TEST(CommandTable, RepliesCarryTheirKeysInOrder) {
  testing::AppFixture f;
  struct Case {
    const char* command;
    const char* args;
    const char* reply;
  };
  const Case cases[] = {
      {"proxy_storage", "{}", R"({"bytes":0,"files":0})"},
      {"proxy_clear_all", "{}", "0"},
      {"probe_media", R"({"path":"/nonexistent/clip.mp4"})",
       R"({"durationSec":null,"hasVideo":false,"audio":[],"error":null,"hasCoverArt":false,"width":null,"height":null,"frameRate":null,"interlaced":false,"startSec":null,"videoStartSec":null,"audioStartSec":[]})"},
      {"split_audio", R"({"key":"k","path":"/x.mkv","streams":[]})", "[]"},
      {"proxy_lookup", R"({"key":"k","height":720})", "null"},
      {"proxy_key", R"({"path":"/nonexistent/My clip.mov"})", R"("My-clip-0")"},
      {"cancel_proxy", R"({"key":"k"})", "null"},
  };
  for (const auto& c : cases) {
    auto reply = f.call(c.command, c.args);
    ASSERT_TRUE(reply) << c.command << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.command;
  }
  // Records in arguments may come as arrays in field order, as the page's encoder may send.
  auto split = f.call("split_audio",
                      R"({"key":"k","path":"/x.mkv","streams":[[0,"aac","stereo","eng",true]]})");
  // An array has no names by which a surplus value could be ignored, so five values for four
  // fields are refused, although an unknown key in an object is let through.
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(),
            "invalid argument \"streams\" for command \"split_audio\": [0]: array of 5 values is "
            "too long: AudioStreamInfo has 4 fields");
  auto height = f.call("proxy_lookup", R"({"key":"k","height":720.5})");
  ASSERT_FALSE(height);
  // The table above takes the height 720; 720.5 is refused rather than rounded.
  EXPECT_EQ(height.error(),
            "invalid argument \"height\" for command \"proxy_lookup\": expected u32 (an integer "
            "from 0 to 4294967295), found number 720.5");
}

}  // namespace
}  // namespace qv
