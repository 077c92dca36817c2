/*
 * Checks the agent restarts against FakeAgent, which supplies the operations those templates call
 * and records each call in order under a mutex. BounceAgentIfEnvChanged stops the agent, clears
 * the flag and starts it again. CrashRestartDelay and CrashRestartDue give the back-off and its
 * due time. RestartAgentAfterCrash waits on a FakeClock until that time, then clears the flag and
 * starts the agent. AwaitWaiters lets a test advance the clock only once the restart thread is
 * blocked on it.
 */
#include "daemon/agent_restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace tavik::daemon {
namespace {

using namespace std::chrono_literals;

// The agent operations the restarts use, recorded in order.
class FakeAgent {
 public:
  bool EnvChanged() const { return env_changed; }
  void ClearEnvChanged() { Record("ClearEnvChanged"); env_changed = false; }
  bool NeedsRestart() const { return needs_restart; }
  void ClearNeedsRestart() { Record("ClearNeedsRestart"); needs_restart = false; }
  int GetCrashCount() const { return crashes; }
  std::optional<base::MonoTime> LastCrash() const { return last_crash; }
  void Stop(std::stop_token, bool force) { Record(force ? "Stop(force)" : "Stop"); }
  base::Status Start(std::stop_token) {
    Record("Start");
    if (start_fails) return base::Fail(base::Error("exec failed"));
    return {};
  }
  // The copy is taken under the lock, because the main thread reads the record while a restart
  // thread may still be adding to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::atomic<bool> env_changed = false;
  std::atomic<bool> needs_restart = false;
  int crashes = 0;
  std::optional<base::MonoTime> last_crash;
  bool start_fails = false;

 private:
  void Record(const char* what) {
    std::lock_guard lock(mu);
    calls.emplace_back(what);
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(AgentRestartTest, CrashDelayDoublesUpTo30Seconds) {
  const std::pair<int, base::Duration> cases[] = {{1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}};
  // The delay is 2^n seconds, capped at 30: five crashes would give 32 s, so 30 s is used.
  for (auto [n, want] : cases) EXPECT_EQ(CrashRestartDelay(n), want) << n;
}

TEST(AgentRestartTest, EnvironmentChangeBouncesTheAgent) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    testing::LogCapture logs;
    FakeAgent agent;
    agent.env_changed = true;
    agent.start_fails = fails;
    BounceAgentIfEnvChanged(&agent, {});
    // The order is Stop without force, ClearEnvChanged, then Start, and it is the same whether or
    // not Start fails; a failure is only logged.
    EXPECT_EQ(agent.Calls(), (std::vector<std::string>{"Stop", "ClearEnvChanged", "Start"}));
    EXPECT_TRUE(logs.Contains("Agent EnvVars changed, bouncing agent to apply new values"));
    EXPECT_TRUE(logs.Contains(fails ? "Failed to restart agent after EnvVars change: exec failed"
                                    : "Agent successfully restarted with new EnvVars"));
  }
  FakeAgent unchanged;
  BounceAgentIfEnvChanged(&unchanged, {});
  // nullptr gives no type to deduce, so the template argument is spelled out; a null agent and an
  // unchanged one both cause no calls.
  BounceAgentIfEnvChanged<FakeAgent>(nullptr, {});
  EXPECT_TRUE(unchanged.Calls().empty());
}

// The delay counts from the crash: a restart asked for later waits only what is left of it.
TEST(AgentRestartTest, CrashedAgentRestartsAfterItsDelay) {
  testing::LogCapture logs;
  base::FakeClock clock;
  FakeAgent agent;
  agent.needs_restart = true;
  agent.crashes = 3;
  agent.last_crash = clock.SteadyNow();
  // Three crashes give a delay of 8 s, so the restart is due 8 s after last_crash.
  EXPECT_EQ(CrashRestartDue(&agent), clock.SteadyNow() + 8s);
  clock.Advance(3s);
  std::thread t([&] { RestartAgentAfterCrash(&agent, {}, clock); });
  // The clock moves only after the thread waits on it, so the wait is measured from 3 s after the
  // crash, leaving 5 s.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(5s - 1ms);
  // The short real sleep gives the thread a chance to start too early while the clock stands 1 ms
  // short.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(agent.Calls().empty());
  clock.Advance(1ms);
  t.join();
  EXPECT_EQ(agent.Calls(), (std::vector<std::string>{"ClearNeedsRestart", "Start"}));
  // The attempt shown is the crash count plus one, out of 5.
  EXPECT_TRUE(logs.Contains("Agent crashed, waiting 8s before restart (attempt 4/5)"));
  EXPECT_TRUE(logs.Contains("Agent successfully restarted after crash"));
  // Once needs_restart is cleared, nothing is due.
  EXPECT_EQ(CrashRestartDue(&agent), std::nullopt);  // nothing pending any more

  // Due already: no wait at all.
  FakeAgent late;
  late.needs_restart = true;
  late.crashes = 1;
  // One crash gives a 2 s delay, and the crash was 5 s ago, so the call returns without waiting on
  // the clock.
  late.last_crash = clock.SteadyNow() - 5s;
  RestartAgentAfterCrash(&late, {}, clock);
  EXPECT_EQ(late.Calls(), (std::vector<std::string>{"ClearNeedsRestart", "Start"}));
}

TEST(AgentRestartTest, FailedCrashRestartIsLoggedAndCancellationSkipsIt) {
  testing::LogCapture logs;
  base::FakeClock clock;
  FakeAgent agent;
  agent.needs_restart = true;
  agent.crashes = 5;
  agent.last_crash = clock.SteadyNow();
  agent.start_fails = true;
  std::thread t([&] { RestartAgentAfterCrash(&agent, {}, clock); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(30s);
  t.join();
  // Five crashes reach the 30 s cap, and the log still prints attempt 6/5: the count is not
  // limited.
  EXPECT_TRUE(logs.Contains("Agent crashed, waiting 30s before restart (attempt 6/5)"));
  EXPECT_TRUE(logs.Contains("Failed to restart agent after crash: exec failed"));

  FakeAgent stopping;
  stopping.needs_restart = true;
  stopping.crashes = 1;
  stopping.last_crash = clock.SteadyNow();
  std::stop_source stop;
  std::thread u([&] { RestartAgentAfterCrash(&stopping, stop.get_token(), clock); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // A stop requested during the wait ends it without any call, not even ClearNeedsRestart.
  stop.request_stop();
  u.join();
  EXPECT_TRUE(stopping.Calls().empty());
}

}  // namespace
}  // namespace tavik::daemon
