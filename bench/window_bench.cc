// The window's figures: bridge round trips from the page, start to the boot page's first
// paint, and the memory of the app's processes with the boot page shown. Runs the real
// window over a stand-in studio; start it under a display (tests/window/with_display.sh).
#include <signal.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/test_support.h"
#include "window/host_driver.h"
#include "window/studio_stub.h"

using namespace std::chrono_literals;
using qv::testing::StudioHost;
using qv::testing::StudioStub;

namespace {

// Kilobytes of `field` ("Pss:", "Rss:") in /proc/PID/smaps_rollup; 0 if unreadable.
long rollup_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void round_trips(StudioHost& host, const char* label, const std::string& args_expression) {
  auto result = host.eval(
      "const api = window.__QV__; const args = " + args_expression +
          "; const times = [];"
          "for (let i = 0; i < 20; i++) await api.invoke('paths_exist', args);"
          // The page's clock ticks in whole milliseconds, so calls are timed ten at a time.
          "const start = performance.now();"
          "for (let i = 0; i < 100; i++) { const t = performance.now();"
          "  for (let j = 0; j < 10; j++) await api.invoke('paths_exist', args);"
          "  times.push((performance.now() - t) / 10); }"
          "const mean = (performance.now() - start) / 1000;"
          "times.sort((a, b) => a - b);"
          "return [times[50], times[99], mean];",
      600s);
  double med = 0, p99 = 0, mean = 0;
  if (!result || std::sscanf(result->c_str(), "[%lf,%lf,%lf]", &med, &p99, &mean) != 3) {
    std::printf("%s: failed: %s\n", label, result ? result->c_str() : result.error().c_str());
    return;
  }
  std::printf(
      "%-44s 1000 calls in 100 groups of 10: median %.3f ms, p99 %.3f ms, mean %.3f ms"
      " per call   (Electron's IPC ~0.21 ms; target median < 0.3 ms)\n",
      label, med, p99, mean);
}

}  // namespace

int main() {
  // Start to first paint, five starts; the studio never answers, so the boot page stays.
  // A first start, not counted, brings up the session services a desktop already runs
  // (the accessibility bus, the portals), which a fresh test session starts on demand.
  std::vector<double> paints, own;
  long pss_kb = 0, rss_kb = 0;
  std::string members_text;
  for (int run = -1; run < 5; ++run) {
    StudioStub stub;
    stub.set_health(StudioStub::Health::hang);
    qv::testing::TempDir data;
    const auto start = std::chrono::steady_clock::now();
    StudioHost host(stub.origin(), data.path());
    const std::string painted = host.wait_line("@ painted ", 30s);
    const auto end = std::chrono::steady_clock::now();
    if (painted.empty()) {
      std::printf("first paint: the boot page did not paint\n");
      return 1;
    }
    if (run < 0) continue;
    paints.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    own.push_back(std::stod(painted.substr(10)));
    if (run == 4) {
      std::this_thread::sleep_for(1s);  // settled, boot page shown
      members_text.clear();
      for (pid_t pid : qv::testing::processes_in_group(host.pid())) {
        long pss = rollup_kb(pid, "Pss:"), rss = rollup_kb(pid, "Rss:");
        pss_kb += pss;
        rss_kb += rss;
        members_text += "    " + qv::testing::process_name(pid) + ": PSS " +
                        std::to_string(pss / 1024) + " MB, RSS " + std::to_string(rss / 1024) +
                        " MB\n";
      }
    }
  }
  std::printf(
      "start to boot page's first paint (spawn → two frames drawn), median of 5: %.0f ms"
      " (in-process from main(): %.0f ms)   target < 400 ms\n",
      median(paints), median(own));
  std::printf(
      "memory with the boot page shown: PSS %.1f MB, RSS %.1f MB over the app's processes"
      "   (an empty Electron app adds ~62 MB)\n%s",
      pss_kb / 1024.0, rss_kb / 1024.0, members_text.c_str());

  StudioStub stub;
  qv::testing::TempDir data;
  StudioHost host(stub.origin(), data.path());
  if (!host.wait_for("typeof window.__QV__", "\"object\"", 30s)) {
    std::printf("bridge: the dashboard did not load\n");
    return 1;
  }
  round_trips(host, "bridge round trip, trivial sync command:", "{paths: []}");
  round_trips(host, "bridge round trip, 1 MB argument:", "{paths: ['x'.repeat(1 << 20)]}");

  // On an idle virtual machine each hop between the page's process and the app's waits for
  // a sleeping CPU to wake. Spinners at idle priority keep the CPUs awake without taking
  // time from anyone else, which shows what the bridge itself costs.
  std::atomic<bool> spin{true};
  std::vector<std::thread> spinners;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    spinners.emplace_back([&spin] {
      sched_param none{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }
  round_trips(host, "same, CPUs kept awake (idle-priority spin):", "{paths: []}");
  spin = false;
  for (auto& spinner : spinners) spinner.join();
  return 0;
}
