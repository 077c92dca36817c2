// The agent process: environment, watchdog, crash counting, stop, and the host-wide waits.
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_test_util.h"
#include "apps/agent/agent.h"
#include "apps/convert.h"
#include "status/incidents.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tavik::apps::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tavik::testing::LogCapture;
using tavik::testing::ReadFile;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;

class SupervisionTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return home_.path() / "apps" / "agent"; }
  void Script(const std::string& body) { testing::WriteScript(Folder() / "tavik-agent", body); }

  // An agent on `clock` (the real one when null) that lists the processes of `lister` (none
  // when empty).
  std::shared_ptr<Agent> Make(base::Clock* clock = nullptr,
                              runtime::ProcessLister lister = nullptr) {
    contexts_.push_back(std::make_unique<tavik::testing::TestContext>(
        tavik::testing::TestContext::Options{
            .home = home_.path().string(),
            .clock = clock,
            .real_clock = clock == nullptr,
            .real_http = true,
            .list_processes = lister ? lister : testing::NoProcesses()}));
    return NewApp("1001", "1.0.0", "secret-abcdef", "install", "DEV", channel_, *contexts_.back());
  }

  // Waits until the watchdog has seen the exit of the agent's process.
  static bool AwaitExit(Agent& agent) {
    return testing::WaitFor([&] { return agent.GetPID() == 0; });
  }

  TempDir home_;
  std::vector<std::unique_ptr<tavik::testing::TestContext>> contexts_;  // one per Make
  std::shared_ptr<base::SignalQueue> channel_ = std::make_shared<base::SignalQueue>(10);
  LogCapture logs_;
};

// The agent gets the record's credentials over the supervisor's own values, only the allowed
// extra variables, /dev/null as standard streams and a process group of its own.
TEST_F(SupervisionTest, StartsInItsOwnGroupWithTheAgentEnvironment) {
  ScopedEnv own_env("TAVIK_ENV", "FROM-SUPERVISOR");
  ScopedEnv own_id("AGENT_ID", "999");
  Script(
      "IN=$(readlink /proc/$$/fd/0); OUT=$(readlink /proc/$$/fd/1)\n"
      "{ env; echo \"stdin=$IN stdout=$OUT\"; } > \"$(dirname \"$0\")/env.tmp\"\n"
      "mv \"$(dirname \"$0\")/env.tmp\" \"$(dirname \"$0\")/env.txt\"\nexec sleep 600\n");
  auto agent = Make();
  ASSERT_TRUE(agent->UnmarshalJSON(nlohmann::json::parse(
      R"({"env_vars":{"TAVIK_PRIVATE_IPV4":"10.9.8.7","LD_PRELOAD":"/evil.so"}})")));

  ASSERT_TRUE(agent->Start({}));
  const int pid = agent->GetPID();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(Folder() / "env.txt"); }));
  std::string env = ReadFile(Folder() / "env.txt");
  EXPECT_THAT(env, HasSubstr("\nTAVIK_ENV=DEV\n"));
  EXPECT_THAT(env, HasSubstr("\nAGENT_ID=1001\n"));
  EXPECT_THAT(env, HasSubstr("\nAGENT_SECRET_KEY=secret-abcdef\n"));
  EXPECT_THAT(env, HasSubstr("\nTAVIK_SUPERVISOR_HOME=" + home_.path().string() + "\n"));
  EXPECT_THAT(env, HasSubstr("\nTAVIK_PRIVATE_IPV4=10.9.8.7\n"));
  EXPECT_THAT(env, Not(HasSubstr("FROM-SUPERVISOR")));
  EXPECT_THAT(env, Not(HasSubstr("AGENT_ID=999")));
  EXPECT_THAT(env, Not(HasSubstr("LD_PRELOAD")));
  EXPECT_THAT(env, HasSubstr("stdin=/dev/null stdout=/dev/null"));
  EXPECT_EQ(agent->State(), state::State::kRunning);
  EXPECT_TRUE(agent->ForgeConfigRequest()["running"].get<bool>());

  ASSERT_TRUE(agent->Start({}));
  EXPECT_TRUE(logs_.Contains("Agent already running (PID: " + std::to_string(pid) + ")"));
  EXPECT_EQ(agent->GetPID(), pid);
}

// An agent that forks children and ignores SIGTERM ends with its whole group; a requested stop
// is not a crash.
TEST_F(SupervisionTest, StopKillsTheWholeGroupAndIsNoCrash) {
  Script("trap '' TERM\nsleep 600 &\necho $! > \"$(dirname \"$0\")/children\"\n"
         "sleep 600 &\necho $! >> \"$(dirname \"$0\")/children\"\nwait\n");
  auto agent = Make();
  ASSERT_TRUE(agent->Start({}));
  const int pid = agent->GetPID();
  ASSERT_TRUE(testing::WaitFor([&] {
    const std::string written = ReadFile(Folder() / "children");
    return std::count(written.begin(), written.end(), '\n') == 2;
  }));
  std::istringstream children(ReadFile(Folder() / "children"));
  int c1 = 0, c2 = 0;
  children >> c1 >> c2;

  agent->Stop({}, true);
  EXPECT_TRUE(logs_.Contains("Stopping agent (force=true)"));
  EXPECT_TRUE(logs_.Contains("Agent stopped successfully"));
  EXPECT_TRUE(testing::WaitFor([&] { return testing::GoneOrZombie(c1) && testing::GoneOrZombie(c2); }));
  EXPECT_TRUE(testing::GoneOrZombie(pid));
  EXPECT_EQ(agent->State(), state::State::kStopped);
  EXPECT_FALSE(agent->NeedsRestart());
  EXPECT_EQ(agent->GetCrashCount(), 0);
  EXPECT_EQ(channel_->Size(), 0u);
  EXPECT_TRUE(logs_.Contains("Agent stopped intentionally, not restarting"));
  status::AgentRecord record = agent->StatusRecord();
  ASSERT_TRUE(record.last_exit);
  EXPECT_EQ(record.last_exit->signal, SIGKILL);
  EXPECT_TRUE(record.last_exit_intentional);
  EXPECT_TRUE(record.crashes.empty());
  EXPECT_EQ(record.state, "Stopped");

  logs_.Take();
  agent->Stop({}, false);
  EXPECT_TRUE(logs_.Contains("Agent already stopped"));
}

// Every exit that nobody asked for is a crash, exit code 0 included. Crashes less than 60 s
// apart form a series; the sixth of a series is a crash loop and is not restarted.
TEST_F(SupervisionTest, CrashesAreCountedInSeriesAndEndInACrashLoop) {
  Script("exit 0\n");
  base::FakeClock clock;
  // Declared before the agent: its watchdog threads, joined when it goes, may still be telling
  // the observer about the last exit when the test body ends.
  std::mutex mu;
  std::vector<status::AgentRecord> seen;  // what the status observer was given
  auto agent = Make(&clock);
  agent->SetStatusObserver([&](const status::AgentRecord& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
  });
  for (int crash = 1; crash <= 5; ++crash) {
    SCOPED_TRACE(crash);
    ASSERT_TRUE(agent->Start({}));
    ASSERT_TRUE(AwaitExit(*agent));
    ASSERT_TRUE(testing::WaitFor([&] { return channel_->TryReceive(); }));
    EXPECT_TRUE(agent->NeedsRestart());
    EXPECT_EQ(agent->GetCrashCount(), crash);
    EXPECT_EQ(agent->State(), state::State::kStopped);
    agent->ClearNeedsRestart();
    clock.Advance(std::chrono::seconds(30));
  }
  EXPECT_TRUE(logs_.Contains("Agent process exited (PID "));
  EXPECT_TRUE(logs_.Contains(", exit code 0)"));
  EXPECT_TRUE(logs_.Contains("Agent crashed (crash 5/5), signaling update loop for restart"));
  EXPECT_TRUE(logs_.Contains("Sent force update signal to update loop"));

  ASSERT_TRUE(agent->Start({}));
  ASSERT_TRUE(testing::WaitFor([&] { return agent->State() == state::State::kError; }));
  EXPECT_FALSE(agent->NeedsRestart());
  EXPECT_EQ(channel_->Size(), 0u);
  EXPECT_TRUE(logs_.Contains("Agent crash loop detected (6 crashes in 1m0s), stopping auto-restart"));

  // The status document's view, and one incident record of the loop: the six exits, the
  // version and the environment's names, never a value.
  status::AgentRecord record = agent->StatusRecord();
  EXPECT_EQ(record.state, "Error");
  EXPECT_EQ(record.version, "1.0.0");
  EXPECT_EQ(record.pid, 0);
  ASSERT_EQ(record.crashes.size(), 6u);
  for (const auto& c : record.crashes) EXPECT_EQ(c.exit_code, 0);
  ASSERT_TRUE(record.crash_loop_since);
  EXPECT_EQ(*record.crash_loop_since, record.crashes.back().time);
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(mu);
    return seen.size() == 12u && seen.back() == record;  // six starts, six exits
  }));
  auto incident = status::LatestIncident((Folder() / "incidents").string());
  ASSERT_TRUE(incident);
  ASSERT_EQ(incident->crashes.size(), record.crashes.size());
  for (std::size_t i = 0; i < record.crashes.size(); ++i) {
    EXPECT_EQ(status::FormatTime(incident->crashes[i].time),
              status::FormatTime(record.crashes[i].time));  // stored to the millisecond
    EXPECT_EQ(incident->crashes[i].exit_code, 0);
  }
  EXPECT_EQ(incident->agent_version, "1.0.0");
  EXPECT_THAT(incident->environment, ::testing::Contains("AGENT_SECRET_KEY"));
  EXPECT_THAT(ReadFile(incident->file), Not(HasSubstr("secret-abcdef")));
  EXPECT_TRUE(logs_.Contains("Crash loop incident recorded in " + incident->file));

  // 61 s after the last crash a new series starts.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(agent->StatusRecord().crashes.empty());
  ASSERT_TRUE(agent->Start({}));
  EXPECT_FALSE(agent->StatusRecord().crash_loop_since);
  ASSERT_TRUE(testing::WaitFor([&] { return agent->NeedsRestart(); }));
  EXPECT_EQ(agent->GetCrashCount(), 1);
  EXPECT_EQ(agent->StatusRecord().crashes.size(), 1u);
}

// Children that a crashing agent leaves behind in its group, ignoring SIGTERM, end with it: a
// crash loop does not pile up orphans.
TEST_F(SupervisionTest, ACrashedAgentsChildrenEndWithIt) {
  Script("trap '' TERM\nsleep 600 &\necho $! > \"$(dirname \"$0\")/children\"\n"
         "sleep 600 &\necho $! >> \"$(dirname \"$0\")/children\"\nexit 1\n");
  auto agent = Make();
  ASSERT_TRUE(agent->Start({}));
  ASSERT_TRUE(AwaitExit(*agent));
  std::istringstream children(ReadFile(Folder() / "children"));
  int c1 = 0, c2 = 0;
  children >> c1 >> c2;
  ASSERT_GT(c1, 0);
  ASSERT_GT(c2, 0);
  EXPECT_TRUE(testing::WaitFor([&] { return testing::GoneOrZombie(c1) && testing::GoneOrZombie(c2); }));
  EXPECT_TRUE(agent->NeedsRestart());
}

// A crash's restart is the update loop's, after the crash's delay: installing the version that
// is already there, in the cycle the crash asked for, does not start the agent at once.
TEST_F(SupervisionTest, InstallLeavesACrashedAgentToItsDelayedRestart) {
  Script("echo start >> \"$(dirname \"$0\")/starts\"\n"
         "[ -f \"$(dirname \"$0\")/stay\" ] && exec sleep 600\nexit 3\n");
  WriteFile(Folder() / "current_version.txt", "1.0.0");
  const api::options::Supervisor options{"42", "DEV", "1.6.6"};
  auto agent = Make();
  ASSERT_TRUE(agent->Start({}));
  ASSERT_TRUE(testing::WaitFor([&] { return agent->NeedsRestart(); }));
  ASSERT_TRUE(agent->Install({}, options));
  ASSERT_TRUE(AwaitExit(*agent));  // had it started the agent, that one ends here too
  EXPECT_TRUE(logs_.Contains("App already installed; its restart after a crash is pending"));

  WriteFile(Folder() / "stay", "");
  agent->ClearNeedsRestart();
  ASSERT_TRUE(agent->Install({}, options));
  ASSERT_TRUE(testing::WaitFor([&] { return ReadFile(Folder() / "starts").size() >= 12; }));
  EXPECT_EQ(ReadFile(Folder() / "starts"), "start\nstart\n");
  EXPECT_GT(agent->GetPID(), 0);
}

TEST_F(SupervisionTest, ExitCodesAndSignalsAreReported) {
  Script("exit 3\n");
  auto agent = Make();
  agent->SetForceUpdateChan(nullptr);
  ASSERT_TRUE(agent->Start({}));
  ASSERT_TRUE(testing::WaitFor([&] { return agent->NeedsRestart(); }));
  EXPECT_TRUE(logs_.Contains(", exit code 3)"));
  EXPECT_FALSE(logs_.Contains("force update signal"));

  Script("exec sleep 600\n");
  ASSERT_TRUE(agent->Start({}));
  int pid = agent->GetPID();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(*agent));
  EXPECT_TRUE(logs_.Contains("Agent process exited (PID " + std::to_string(pid) + ", exit code -1)"));
  EXPECT_EQ(agent->GetCrashCount(), 2);
  auto crashes = agent->StatusRecord().crashes;
  ASSERT_EQ(crashes.size(), 2u);
  EXPECT_EQ(crashes[0].Describe(), "exit code 3");
  EXPECT_EQ(crashes[1].Describe(), "signal 9 (KILL)");
}

TEST_F(SupervisionTest, StartFailureLeavesNothingRunning) {
  auto agent = Make();
  auto st = agent->Start({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error starting agent: fork/exec " +
                                      (Folder() / "tavik-agent").string() +
                                      ": no such file or directory");
  EXPECT_EQ(agent->GetPID(), 0);
  EXPECT_EQ(agent->State(), state::State::kIdle);
  EXPECT_FALSE(agent->ForgeConfigRequest()["running"].get<bool>());
}

// A change of the allowed variables while the agent runs asks the update loop for a bounce.
TEST_F(SupervisionTest, EnvironmentChangeOfARunningAgentSignalsTheLoop) {
  Script("exec sleep 600\n");
  auto agent = Make();
  ASSERT_TRUE(agent->Start({}));
  api::res::AppConfig cfg{.Action = "install", .Version = "1.0.0",
                          .EnvVars = {{"TAVIK_PRIVATE_IPV4", "10.0.0.1"}}};
  agent->Update(cfg, "DEV");
  EXPECT_TRUE(agent->EnvChanged());
  EXPECT_EQ(channel_->Size(), 1u);
  agent->ClearEnvChanged();
  agent->Update(cfg, "DEV");
  EXPECT_FALSE(agent->EnvChanged());
  EXPECT_EQ(channel_->Size(), 1u);
  agent->Update({.Action = "install", .Version = "1.0.0"}, "DEV");  // removed: bounces too
  EXPECT_TRUE(agent->EnvChanged());
  EXPECT_EQ(channel_->Size(), 2u);
}

// Reloading the state file keeps the running process, its flags and its counters.
TEST_F(SupervisionTest, ReloadKeepsTheRunningProcess) {
  Script("exec sleep 600\n");
  auto agent = Make();
  ASSERT_TRUE(agent->Start({}));
  const int pid = agent->GetPID();
  AppMap live = {{"agent", agent}};
  ASSERT_TRUE(Convert(live, {{"agent", nlohmann::json::parse(R"({"version":"1.0.1"})")}},
                      {{"agent", Kind(*contexts_.back())}}));
  EXPECT_EQ(live.at("agent").get(), agent.get());
  EXPECT_EQ(agent->GetPID(), pid);
  EXPECT_EQ(agent->State(), state::State::kRunning);
  EXPECT_EQ(agent->GetVersion(), "1.0.1");
}

TEST_F(SupervisionTest, DestroyingTheAgentEndsItsProcess) {
  Script("exec sleep 600\n");
  auto agent = Make();
  ASSERT_TRUE(agent->Start({}));
  const int pid = agent->GetPID();
  agent.reset();
  EXPECT_TRUE(testing::GoneOrZombie(pid));
}

// The uninstall action stops a running agent, waits for it and removes the folder.
TEST_F(SupervisionTest, UninstallActionStopsAndRemoves) {
  Script("exec sleep 600\n");
  WriteFile(Folder() / "software.agent_secret_key", "k");
  auto agent = Make();
  ASSERT_TRUE(agent->Start({}));
  const int pid = agent->GetPID();
  agent->Update({.Action = "uninstall", .Version = "1.0.0"}, "DEV");
  ASSERT_TRUE(agent->PerformAction({}, {"1", "DEV", "1.6.6"}));
  EXPECT_TRUE(testing::GoneOrZombie(pid));
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(agent->State(), state::State::kStopped);
}

// ---- Waiting for agent processes on the host -------------------------------------------------

platform::Process AgentProcess(int pid) {
  return platform::Process(pid, "tavik-agent", std::chrono::system_clock::now(), pid);
}

TEST_F(SupervisionTest, WaitForProcessExitEndsWhenNoAgentIsLeft) {
  std::atomic<int> calls{0};
  testing::InstantClock clock;
  auto agent = Make(&clock, [&](std::stop_token) -> base::Result<std::vector<platform::Process>> {
    if (++calls < 3) return std::vector{AgentProcess(4242)};
    return std::vector<platform::Process>{platform::Process(1, "init", {}, 1)};
  });
  ASSERT_TRUE(agent->waitForProcessExit({}, std::chrono::seconds(10)));
  EXPECT_EQ(calls.load(), 3);
  // Three ticks of 500 ms and the pause after the confirmed exit.
  EXPECT_EQ(clock.Waits().size(), 4u);
  EXPECT_TRUE(logs_.Contains("Waiting up to 10s for agent process to exit completely"));
  EXPECT_TRUE(logs_.Contains("Agent process confirmed exited, waiting for OS to release file handles"));
}

TEST_F(SupervisionTest, WaitForProcessExitTimesOutOrEndsOnCancellation) {
  testing::InstantClock clock;
  auto stray = [](std::stop_token) -> base::Result<std::vector<platform::Process>> {
    return std::vector{AgentProcess(4242)};
  };
  auto agent = Make(&clock, stray);
  auto st = agent->waitForProcessExit({}, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "timeout waiting for agent process to exit after 10s");
  EXPECT_EQ(clock.Waits().size(), 20u);

  std::stop_source cancelled;
  cancelled.request_stop();
  auto c = agent->waitForProcessExit(cancelled.get_token(), std::chrono::seconds(10));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kCanceled));
}

// The real process list finds an agent by its executable's name, whoever started it.
TEST_F(SupervisionTest, FindsAnyProcessNamedTavikAgentOnTheHost) {
  testing::CopyDemoAgent(Folder() / "tavik-agent");
  tavik::testing::TestContext real({.home = home_.path().string(), .real_clock = true,
                                    .real_http = true});
  auto agent = NewApp("1", "1.0.0", "", "", "DEV", nullptr, real);
  ASSERT_TRUE(agent->Start({}));
  EXPECT_TRUE(agent->isAgentProcessRunning({}));

  auto failing = Make(nullptr, [](std::stop_token) -> base::Result<std::vector<platform::Process>> {
    return base::Fail(base::Errorf("could not get processes: boom"));
  });
  EXPECT_FALSE(failing->isAgentProcessRunning({}));
  EXPECT_TRUE(logs_.Contains("Error getting processes: could not get processes: boom"));
}

}  // namespace
}  // namespace tavik::apps::agent
