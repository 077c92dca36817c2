// Latency of the agent's watchdog: from the moment the agent process dies to the moment the
// watchdog's "Agent process exited" line reaches the log destination. The watchdog blocks in the
// kernel (waitid), so this is the wake-up plus the log hand-off, not a polling interval.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "apps/agent/agent.h"
#include "logging/logger.h"
#include "testing/test_context.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;

// Notes the time at which the watchdog's exit line arrives.
class ExitLineWatcher final : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    if (line.find("Agent process exited (PID") != std::string_view::npos) {
      std::lock_guard lock(mu_);
      seen_ = Clock::now();
      cv_.notify_all();
    }
    return {};
  }
  void Reset() {
    std::lock_guard lock(mu_);
    seen_.reset();
  }
  Clock::time_point Await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return seen_.has_value(); });
    return *seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> seen_;
};

void BM_WatchdogExitToLogLine(benchmark::State& state) {
  testing::TestContext ctx({.real_clock = true, .real_http = true});
  std::filesystem::path exe = std::filesystem::path(ctx.Home().App("agent")) / "tavik-agent";
  std::filesystem::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(exe.c_str(), 0755);

  auto watcher = std::make_shared<ExitLineWatcher>();
  logging::SetLoggerDest(watcher);
  auto agent = apps::agent::NewApp("1", "1.0.0", "", "install", "DEV", nullptr,
                                   ctx);
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    watcher->Reset();
    if (!agent->Start({})) {
      state.SkipWithError("agent did not start");
      break;
    }
    int pid = agent->GetPID();
    state.ResumeTiming();
    auto killed = Clock::now();
    ::kill(pid, SIGKILL);
    auto seen = watcher->Await();
    double us = std::chrono::duration<double, std::micro>(seen - killed).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
    state.PauseTiming();
    while (agent->GetPID() != 0) std::this_thread::yield();
    state.ResumeTiming();
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    state.counters["max_us"] = micros.back();
  }
  agent.reset();
  logging::Wait();
  logging::SetLoggerDest(logging::StdoutWriter());
}
BENCHMARK(BM_WatchdogExitToLogLine)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik
