// Starts the window under test (qv_studio_host) over a stand-in studio origin and talks
// to it through its standard input and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace qv::testing {

using namespace std::chrono_literals;

// How the window under test starts.
struct HostOptions {
  // Development mode, with the studio origin as its development server.
  bool dev = false;
  // The media the app was opened with.
  std::vector<std::string> opened_files = {};
};

class StudioHost {
 public:
  // `data_home` becomes the window's XDG_DATA_HOME and HOME, so that nothing it might
  // write lands outside the test's folder.
  StudioHost(const std::string& studio_origin, const std::filesystem::path& data_home,
             const HostOptions& options = {});
  // Closes the window and waits for the process (killing it if it hangs).
  ~StudioHost();
  StudioHost(const StudioHost&) = delete;
  StudioHost& operator=(const StudioHost&) = delete;

  // One request ("eval BODY", "uri", ...); the answer's text, or its error.
  Result<std::string> request(const std::string& verb_and_argument,
                              std::chrono::milliseconds timeout = 30s);
  // Runs an async function body in the page; its result as JSON ("null" for undefined).
  Result<std::string> eval(const std::string& body, std::chrono::milliseconds timeout = 30s) {
    return request("eval return JSON.stringify(await (async () => { " + body + " })()) ?? 'null';",
                   timeout);
  }
  // Evaluates `expression` every 50 ms until it gives `expected` (JSON); false on timeout.
  bool wait_for(const std::string& expression, const std::string& expected,
                std::chrono::milliseconds timeout = 20s);

  // The file dialog once one is open, as "dialog inspect" describes it; "no dialog" if
  // none opens.
  std::string wait_dialog();
  // Picks `paths` (tab-separated) in the open dialog as a user would, and confirms.
  bool accept_dialog(const std::string& paths);

  // Waits for an unprompted line ("@ ...") starting with `prefix`; the line.
  std::string wait_line(const std::string& prefix, std::chrono::milliseconds timeout = 20s);
  std::vector<std::string> lines() const;
  // Whether the process has exited, and how.
  bool exited(int* status = nullptr);
  // Closes the window as the user would and waits for the process; its wait status, or
  // none if it did not end within `timeout`.
  std::optional<int> close(std::chrono::milliseconds timeout = 15s);
  pid_t pid() const { return pid_; }

 private:
  void read_loop();

  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long, std::string> answers_;
  std::vector<std::string> lines_;
  long next_id_ = 1;
  bool closed_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
};

// The commands a page runs to see whether it can reach the app, as one expression whose
// value is a JSON-able object.
std::string reach_probe_expression();

}  // namespace qv::testing
