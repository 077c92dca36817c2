#include "daemon/update_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/agent/agent.h"
#include "base/clock.h"
#include "base/format.h"
#include "daemon/timing_trace.h"
#include "logging/error_tracker.h"
#include "logging/logger.h"
#include "state/internal_state.h"
#include "status/recorder.h"
#include "supervisor/status_board.h"
#include "supervisor/supervisor.h"
#include "testing/fake_http_client.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"
#include "testing/wait_for.h"

namespace tavik::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Respond;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// True when some line of `text` is at `level` ("INFO", "WARNING", "ERROR") and contains `msg`.
bool Logged(const std::string& text, std::string_view level, std::string_view msg) {
  std::string tag = fmt::format(" {} ", level.substr(0, 3));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.find(tag) != std::string_view::npos && line.find(msg) != std::string_view::npos) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

class NullTracker : public logging::ErrorTracker {
 public:
  void SetToken(std::string) override {}
  void SetEnvironment(std::string) override {}
  void Log(std::string_view, std::string_view) override {}
  void Wait() override {}
};

// The steps other parts carry out, recorded in order; each can be made to fail.
class RecordingSteps : public CycleSteps {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> calls;
    std::string fail;                  // name of the step that fails
    std::function<void()> on_sync;     // runs inside SyncApps
    bool restart_pending = false;      // the agent crashed; RestartAgentIfNeeded restarts it
    std::optional<base::MonoTime> restart_due;  // when that restart is due (none: at once)
    std::function<void()> on_start_agent;       // runs inside StartInstalledAgent
    std::function<void()> crashed;              // the loop's crash observer
  };
  explicit RecordingSteps(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Status UploadLogs(std::stop_token) override { return Record("UploadLogs"); }
  base::Status SyncApps(std::stop_token, const api::res::POSTSupervisorConfig&) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(shared_->mu);
      hook = shared_->on_sync;
    }
    if (hook) hook();
    return Record("SyncApps");
  }
  base::Status CheckAndFixDuplicateAgents(std::stop_token) override {
    return Record("CheckAndFixDuplicateAgents");
  }
  void RestartAgentIfNeeded(std::stop_token, base::Clock& clock) override {
    std::lock_guard lock(shared_->mu);
    // A restart before its due time is recorded as a fault.
    const bool early = shared_->restart_pending && shared_->restart_due &&
                       *shared_->restart_due > clock.SteadyNow();
    shared_->calls.push_back(early ? "RestartAgentIfNeeded (early)" : "RestartAgentIfNeeded");
    shared_->restart_pending = false;
  }
  bool AgentRestartPending() override {
    std::lock_guard lock(shared_->mu);
    return shared_->restart_pending;
  }
  std::optional<base::MonoTime> AgentRestartDue() override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->restart_pending) return std::nullopt;
    return shared_->restart_due;
  }
  void ReleaseHolds() override { (void)Record("ReleaseHolds"); }
  void WatchAgentCrashes(std::function<void()> crashed) override {
    std::lock_guard lock(shared_->mu);
    shared_->crashed = std::move(crashed);
  }
  void StartInstalledAgent(std::stop_token) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(shared_->mu);
      hook = shared_->on_start_agent;
    }
    if (hook) hook();
    (void)Record("StartInstalledAgent");
  }
  base::Status ProcessInstructions(std::stop_token,
                                   const api::res::POSTSupervisorConfig&) override {
    return Record("ProcessInstructions");
  }

 private:
  base::Status Record(const std::string& name) {
    std::lock_guard lock(shared_->mu);
    shared_->calls.push_back(name);
    if (shared_->fail == name) return base::Fail(base::Errorf("{} broke", name));
    return {};
  }
  std::shared_ptr<Shared> shared_;
};

// A backend whose answers the test sets; it records the reason of every configuration request.
class FakeBackend {
 public:
  // Answers the configuration requests from now on (null: the status and body set).
  using ConfigHandler = std::function<api::HTTPResponse(const std::string& reason)>;

  base::Result<api::HTTPResponse> Answer(const api::HTTPRequest& r) {
    std::unique_lock lock(mu_);
    if (r.url.ends_with("/agent/supervisor/config/")) {
      std::string reason = nlohmann::json::parse(r.body)["request_reason"];
      reasons_.push_back(reason);
      if (config_handler_) {
        ConfigHandler handler = config_handler_;
        lock.unlock();
        return handler(reason);
      }
      api::HTTPResponse response = Respond(config_status_, config_body_);
      response.retry_after = retry_after_;
      return response;
    }
    if (r.method == "PATCH") {
      status_paths_.push_back(r.url.substr(r.url.find("/agent/")));
      return Respond(status_status_, "{}");
    }
    return Respond(500, "registration refused");
  }
  void Config(int status, std::string body) {
    std::lock_guard lock(mu_);
    config_status_ = status;
    config_body_ = std::move(body);
  }
  void RetryAfter(std::string value) {
    std::lock_guard lock(mu_);
    retry_after_ = std::move(value);
  }
  void OnConfig(ConfigHandler handler) {
    std::lock_guard lock(mu_);
    config_handler_ = std::move(handler);
  }
  void Interval(int64_t seconds) {
    Config(200, fmt::format(R"({{"next_request_interval_sec": {}}})", seconds));
  }
  void StatusCode(int status) {
    std::lock_guard lock(mu_);
    status_status_ = status;
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }
  std::size_t Polls() {
    std::lock_guard lock(mu_);
    return reasons_.size();
  }
  std::vector<std::string> StatusPaths() {
    std::lock_guard lock(mu_);
    return status_paths_;
  }

 private:
  std::mutex mu_;
  int config_status_ = 200;
  std::string config_body_ = R"({"next_request_interval_sec": 60})";
  std::string retry_after_;
  ConfigHandler config_handler_;
  int status_status_ = 200;
  std::vector<std::string> reasons_;
  std::vector<std::string> status_paths_;
};

// A fake clock that also tells when the loop has nothing left to do: it counts the waits that
// are about to block (their condition false, their deadline ahead) and keeps the last one's
// deadline, so that a test can act exactly when the loop sleeps and exactly at its wake-up.
class ParkingClock : public base::FakeClock {
 public:
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, base::MonoTime deadline,
                 const std::function<bool()>& pred) override {
    if (!pred() && SteadyNow() < deadline && !stop.stop_requested()) {
      std::lock_guard guard(mu_);
      ++parks_;
      deadline_ = deadline;
      parked_.notify_all();
    }
    return FakeClock::WaitUntil(lock, cv, stop, deadline, pred);
  }
  [[nodiscard]] uint64_t Parks() const {
    std::lock_guard guard(mu_);
    return parks_;
  }
  // Blocks (in real time, at most 10 s) until more than `parks` blocking waits began; returns the
  // deadline of the last, or nothing on time-out.
  std::optional<base::MonoTime> AwaitPark(uint64_t parks) {
    std::unique_lock guard(mu_);
    if (!parked_.wait_for(guard, 10s, [&] { return parks_ > parks; })) return std::nullopt;
    return deadline_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable parked_;
  uint64_t parks_ = 0;
  base::MonoTime deadline_;
};

class UpdateLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetErrorTracker(std::make_shared<NullTracker>());
    state_ = std::make_shared<state::InternalState>();
    state_->SetSupervisorID("12");
    state_->SetMacAddress("02:00:00:00:00:01");
    http_.SetHandler([this](const api::HTTPRequest& r) { return backend_.Answer(r); });
    sup_ = std::make_unique<supervisor::Supervisor>(state_, ctx_);
    steps_ = std::make_shared<RecordingSteps::Shared>();
  }
  void TearDown() override {
    StopLoop();
    logging::SetErrorTracker(nullptr);
  }

  UpdateLoop& MakeLoop(std::string token = kToken) {
    UpdateLoop::Options options;
    options.steps = std::make_unique<RecordingSteps>(steps_);
    options.rollbar_token = std::move(token);
    loop_ = std::make_unique<UpdateLoop>(*sup_, std::move(options));
    return *loop_;
  }

  // Runs the whole loop on a thread of its own.
  void StartLoop() {
    MakeLoop();
    thread_ = std::jthread([this](std::stop_token st) { run_result_ = loop_->Run(st); });
  }
  void StopLoop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // Waits until the loop has made `n` configuration requests and sleeps again.
  void AwaitPolls(std::size_t n) {
    ASSERT_TRUE(testing::WaitFor([&] { return backend_.Polls() >= n; }))
        << "polls: " << backend_.Polls() << ", want " << n;
    EXPECT_EQ(backend_.Polls(), n);
    ASSERT_TRUE(clock_.AwaitWaiters(1));
  }

  // The next poll comes exactly `wait` after the previous cycle: not a millisecond earlier.
  void ExpectNextPollAfter(base::Duration wait, const std::string& reason) {
    std::size_t before = backend_.Polls();
    clock_.Advance(wait - 1ms);
    std::this_thread::sleep_for(5ms);  // room for a wrong wake-up to show
    ASSERT_EQ(backend_.Polls(), before) << "polled before " << base::FormatDuration(wait);
    clock_.Advance(1ms);
    AwaitPolls(before + 1);
    EXPECT_EQ(backend_.Reasons().back(), reason);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(steps_->mu);
    return steps_->calls;
  }

  testing::TempDir home_;
  FakeBackend backend_;
  testing::FakeHTTPClient http_;
  ParkingClock clock_;
  testing::TestContext ctx_{{.home = home_.path().string(), .clock = &clock_, .http = &http_}};
  std::shared_ptr<state::InternalState> state_;
  std::unique_ptr<supervisor::Supervisor> sup_;
  std::shared_ptr<RecordingSteps::Shared> steps_;
  std::unique_ptr<UpdateLoop> loop_;
  base::Status run_result_;
  std::jthread thread_;
};

TEST_F(UpdateLoopTest, FailureIntervalTable) {
  struct Case {
    int count;
    base::Duration want;
  };
  const Case cases[] = {{8, 30s}, {4, 60s}, {2, 120s}, {1, 180s}, {0, 300s}, {16, 300s}};
  for (const Case& c : cases) EXPECT_EQ(failureLoopInterval(c.count), c.want) << c.count;
}

TEST_F(UpdateLoopTest, CycleRunsEveryStepInOrderAndTakesTheBackendsInterval) {
  testing::LogCapture logs;
  backend_.Config(200, R"({"next_request_interval_sec": 45, "export_logs": true})");
  UpdateLoop& loop = MakeLoop();

  loop.RunCycle({});

  EXPECT_EQ(Calls(), (std::vector<std::string>{"UploadLogs", "SyncApps",
                                               "CheckAndFixDuplicateAgents",
                                               "RestartAgentIfNeeded", "ProcessInstructions"}));
  EXPECT_EQ(backend_.StatusPaths(), std::vector<std::string>{"/agent/supervisor/12/"});
  EXPECT_EQ(backend_.Reasons(), std::vector<std::string>{"starting"});
  EXPECT_EQ(loop.Interval(), std::nullopt);  // no ticker before start-up
  EXPECT_EQ(loop.FailedSyncCount(), 16);
  std::string text = logs.TakeText();
  EXPECT_NE(text.find("API requested log upload"), std::string::npos);
  EXPECT_NE(text.find("Daemon: Next request interval: 45.0s"), std::string::npos) << text;
  EXPECT_EQ(text.find("clamping"), std::string::npos);
}

TEST_F(UpdateLoopTest, FailingStepsEndTheCycleNonFatalOnesDoNot) {
  struct Case {
    std::string fail;        // a step of RecordingSteps, or "config" / "status"
    bool counts;             // the cycle counts as failed
    std::string log;         // what the loop logs (ERROR when the cycle fails, else WARNING)
    std::size_t steps_run;   // how many recorded steps ran
  };
  const Case cases[] = {
      {"config", true,
       "Unable to get supervisor configuration, got error: failed to get supervisor config: 503 "
       "Service Unavailable. Body: ",
       2},
      {"SyncApps", true, "Unable to refresh state with API response, got error: SyncApps broke", 4},
      {"ProcessInstructions", true,
       "Unable to process supervisor actions, got error: ProcessInstructions broke", 5},
      {"status", true, "Unable to update supervisor status, got error: failed to update "
                       "supervisor status: 500 Internal Server Error. Body: {}", 5},
      {"UploadLogs", false, "Failed to upload logs (non-fatal): UploadLogs broke", 5},
      {"CheckAndFixDuplicateAgents", false,
       "Failed to fix duplicate agents (non-fatal): CheckAndFixDuplicateAgents broke", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    testing::LogCapture logs;
    backend_.Config(c.fail == "config" ? 503 : 200,
                    R"({"next_request_interval_sec": 45, "export_logs": true})");
    backend_.StatusCode(c.fail == "status" ? 500 : 200);
    {
      std::lock_guard lock(steps_->mu);
      steps_->calls.clear();
      steps_->fail = c.fail;
    }
    UpdateLoop& loop = MakeLoop();
    ASSERT_TRUE(loop.Initialize({}).has_value());

    loop.RunCycle({});

    // Initialize's own start of the agent aside.
    EXPECT_EQ(Calls().size(), c.steps_run + 1);
    EXPECT_EQ(loop.FailedSyncCount(), c.counts ? 8 : 16);
    EXPECT_EQ(loop.Interval(), c.counts ? base::Duration(30s) : base::Duration(45s));
    std::string text = logs.TakeText();
    EXPECT_TRUE(Logged(text, c.counts ? "ERROR" : "WARNING", c.log)) << text;
    EXPECT_TRUE(Logged(text, "INFO",
                       c.counts ? "Next request interval: 30.000000s"
                                : "Next request interval: 45.0s"))
        << text;
    loop.Shutdown();
  }
}

// An instruction that cannot be carried out (an agent version that cannot be staged) fails the
// cycle, but the answer came: the agent is still repaired. A crashed agent is restarted and the
// agent a killed service left behind is ended, or either would last as long as the instruction.
TEST_F(UpdateLoopTest, FailedApplicationSyncStillRepairsTheAgent) {
  backend_.Config(200, R"({"next_request_interval_sec": 45})");
  {
    std::lock_guard lock(steps_->mu);
    steps_->fail = "SyncApps";
    steps_->restart_pending = true;
  }
  UpdateLoop& loop = MakeLoop();
  ASSERT_TRUE(loop.Initialize({}).has_value());

  loop.RunCycle({});

  EXPECT_EQ(Calls(), (std::vector<std::string>{"StartInstalledAgent", "SyncApps",
                                               "CheckAndFixDuplicateAgents",
                                               "RestartAgentIfNeeded"}));
  EXPECT_FALSE(steps_->restart_pending);
  EXPECT_EQ(loop.FailedSyncCount(), 8);
  EXPECT_EQ(loop.Interval(), base::Duration(30s));
  loop.Shutdown();
}

// Every cycle ends with its record in the status file: when it started, why, how it ended (a
// failure's text with secrets masked), the interval and when the next poll is due.
TEST_F(UpdateLoopTest, EveryCycleIsWrittenToTheStatusFile) {
  const std::string path = (fs::path(home_.path()) / "status.json").string();
  sup_->StatusFile = std::make_shared<status::StatusRecorder>(path, clock_, 1, "1.6.6");
  backend_.Config(200, R"({"next_request_interval_sec": 45})");
  UpdateLoop& loop = MakeLoop();
  ASSERT_TRUE(loop.Initialize({}).has_value());
  const base::SysTime started = clock_.Now();

  loop.RunCycle({});
  auto doc = status::ParseStatusDocument(testing::ReadFile(path));
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->poll);
  // Times are kept to the millisecond.
  auto ms = [](base::SysTime t) { return status::FormatTime(t); };
  EXPECT_EQ(ms(doc->poll->time), ms(started));
  EXPECT_EQ(doc->poll->reason, "starting");
  EXPECT_TRUE(doc->poll->ok);
  EXPECT_EQ(doc->poll->interval_seconds, 45);
  EXPECT_EQ(ms(doc->poll->next_due), ms(started + 45s));
  EXPECT_FALSE(doc->agent);  // no agent in the state

  backend_.Config(503, R"({"secret_key": "sk-0123456789abcdef"})");
  clock_.Advance(45s);
  loop.RunCycle({});
  doc = status::ParseStatusDocument(testing::ReadFile(path));
  ASSERT_TRUE(doc && doc->poll);
  EXPECT_FALSE(doc->poll->ok);
  EXPECT_EQ(doc->poll->error,
            "failed to get supervisor config: 503 Service Unavailable. Body: "
            R"({"secret_key": "**************bcdef"})");
  EXPECT_EQ(doc->poll->interval_seconds, 30);
  EXPECT_EQ(ms(doc->poll->next_due), ms(clock_.Now() + 30s));
  loop.Shutdown();
}

TEST_F(UpdateLoopTest, IntervalIsClampedTo30Through3600) {
  struct Case {
    int64_t answered;
    base::Duration want;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {10, 30s, "API returned NextRequestInterval=10, clamping to 30"},
      {0, 30s, "API returned NextRequestInterval=0, clamping to 30"},
      {5000, 3600s, "API returned NextRequestInterval=5000, clamping to 3600"},
      {30, 30s, ""},
      {3600, 3600s, ""},
      {29, 30s, "API returned NextRequestInterval=29, clamping to 30"},
      {3601, 3600s, "API returned NextRequestInterval=3601, clamping to 3600"},
  };
  UpdateLoop& loop = MakeLoop();
  ASSERT_TRUE(loop.Initialize({}).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    testing::LogCapture logs;
    backend_.Interval(c.answered);
    loop.RunCycle({});
    EXPECT_EQ(loop.Interval(), c.want);
    std::string text = logs.TakeText();
    if (*c.warning != '\0') {
      EXPECT_TRUE(Logged(text, "WARNING", c.warning)) << text;
    } else {
      EXPECT_EQ(text.find("clamping"), std::string::npos) << text;
    }
  }
}

// The whole table on the running loop, in fake time: every wait is measured to the millisecond.
TEST_F(UpdateLoopTest, BackOffTableAndClampOnTheRunningLoop) {
  backend_.Config(500, "down");
  StartLoop();

  // The first cycle runs at once, without waiting for the 300 s ticker.
  AwaitPolls(1);
  EXPECT_EQ(backend_.Reasons().front(), "starting");

  for (auto wait : {30s, 60s, 120s, 180s, 300s, 300s}) {
    SCOPED_TRACE(wait.count());
    ExpectNextPollAfter(wait, "interval");
  }
  // One successful cycle returns to the backend's interval (clamped) and restarts the table.
  backend_.Interval(10);
  ExpectNextPollAfter(300s, "interval");
  EXPECT_EQ(loop_->FailedSyncCount(), 16);
  backend_.Config(500, "down");
  ExpectNextPollAfter(30s, "interval");  // the clamped interval of the successful cycle
  ExpectNextPollAfter(30s, "interval");  // the first back-off step again
  ExpectNextPollAfter(60s, "interval");

  StopLoop();
  EXPECT_TRUE(run_result_.has_value());
}

TEST_F(UpdateLoopTest, ForceUpdateWakesAtOnceAndQueuedSignalsEachRunACycle) {
  backend_.Interval(3600);
  StartLoop();
  AwaitPolls(1);

  // A signal while the loop waits on a 3600 s interval.
  sup_->ForceUpdateChan->TrySend();
  AwaitPolls(2);
  EXPECT_EQ(backend_.Reasons().back(), "external_trigger");
  // The reason stays until the next wake-up of another kind.
  ExpectNextPollAfter(3600s, "interval");

  // Three signals queued during a long cycle produce three more cycles, back to back.
  std::mutex gate;
  gate.lock();
  {
    std::lock_guard lock(steps_->mu);
    steps_->on_sync = [&] {
      std::lock_guard hold(gate);
    };
  }
  sup_->ForceUpdateChan->TrySend();
  ASSERT_TRUE(testing::WaitFor([&] { return backend_.Polls() == 4; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sup_->ForceUpdateChan->TrySend());
  {
    std::lock_guard lock(steps_->mu);
    steps_->on_sync = nullptr;
  }
  gate.unlock();
  AwaitPolls(7);
  auto reasons = backend_.Reasons();
  EXPECT_EQ(std::vector<std::string>(reasons.begin() + 3, reasons.end()),
            std::vector<std::string>(4, "external_trigger"));
}

// A failed cycle during which the service raised forced updates for itself (an instruction that
// changes the agent, with a state that cannot be saved) does not start the next cycle at once:
// the back-off holds. The trigger file created during such a cycle still polls at once.
TEST_F(UpdateLoopTest, FailedCycleKeepsTheBackOffAgainstItsOwnForcedUpdates) {
  backend_.Interval(3600);
  StartLoop();
  AwaitPolls(1);
  {
    std::lock_guard lock(steps_->mu);
    steps_->fail = "SyncApps";
    steps_->on_sync = [this] {
      for (int i = 0; i < 3; ++i) sup_->ForceUpdateChan->TrySend();
    };
  }
  sup_->ForceUpdateChan->TrySend();
  AwaitPolls(2);
  ExpectNextPollAfter(30s, "interval");
  ExpectNextPollAfter(60s, "interval");

  // An operator's trigger during the next failing cycle.
  {
    std::lock_guard lock(steps_->mu);
    steps_->on_sync = [this, once = std::make_shared<bool>(false)] {
      if (std::exchange(*once, true)) return;
      testing::WriteFile(home_.path() / "watched_files" / "update.txt", "force_update");
      ASSERT_TRUE(testing::WaitFor([this] { return sup_->ForceUpdateChan->Size() == 1; }));
    };
  }
  clock_.Advance(120s);
  AwaitPolls(6);
  auto reasons = backend_.Reasons();
  EXPECT_EQ(reasons[4], "interval");
  EXPECT_EQ(reasons[5], "external_trigger");
}

// An agent that crashes while the backend is down asks for one poll, and is restarted after its
// crash delay whether or not the backend answers: the restarts are no cycles (no request), crash
// signals during the back-off do not cut it short, and the back-off keeps its length. (The agent
// used to stay down until the first successful cycle; before that, each failed cycle queued the
// crash's forced update again: a poll storm.)
TEST_F(UpdateLoopTest, CrashDuringAnOutageIsRestartedAfterItsDelayWithoutAPoll) {
  testing::LogCapture logs;
  backend_.Interval(3600);
  StartLoop();
  AwaitPolls(1);
  backend_.Config(500, "down");
  auto crash = [this](base::Duration delay) {
    std::function<void()> crashed;
    {
      std::lock_guard lock(steps_->mu);
      steps_->restart_pending = true;
      steps_->restart_due = clock_.SteadyNow() + delay;
      crashed = steps_->crashed;
    }
    ASSERT_TRUE(crashed);
    crashed();                         // as the agent's watchdog does
    sup_->ForceUpdateChan->TrySend();
  };
  auto restarts = [this] {
    std::lock_guard lock(steps_->mu);
    return std::ranges::count(steps_->calls, std::string("RestartAgentIfNeeded"));
  };
  auto pending = [this] {
    std::lock_guard lock(steps_->mu);
    return steps_->restart_pending;
  };
  const auto before = restarts();
  crash(2s);
  ASSERT_TRUE(testing::WaitFor([&] { return backend_.Polls() >= 2; }));
  std::this_thread::sleep_for(20ms);  // room for a storm to show, with the clock stopped
  ASSERT_EQ(backend_.Polls(), 2u) << "a poll storm";
  EXPECT_EQ(backend_.Reasons().back(), "external_trigger");
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // the loop, and the keeper for the restart
  EXPECT_TRUE(pending()) << "restarted before its delay";

  // The keeper wakes for the restart; no poll comes with it.
  clock_.Advance(2s);
  ASSERT_TRUE(testing::WaitFor([&] { return !pending(); }));
  EXPECT_EQ(restarts(), before + 1);
  ASSERT_TRUE(clock_.AwaitWaiters(1));

  crash(4s);  // again, during the back-off
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Contains("Dropped a forced update"); }));
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  clock_.Advance(4s - 1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(pending());
  clock_.Advance(1ms);
  ASSERT_TRUE(testing::WaitFor([&] { return !pending(); }));
  EXPECT_EQ(restarts(), before + 2);
  EXPECT_EQ(backend_.Polls(), 2u);
  ASSERT_TRUE(clock_.AwaitWaiters(1));

  // The back-off is the table's 30 s from the failed cycle's end, restarts or not.
  ExpectNextPollAfter(30s - 6s, "interval");
  ExpectNextPollAfter(60s, "interval");
  for (const std::string& call : Calls()) EXPECT_NE(call, "RestartAgentIfNeeded (early)");
}

// The installed agent is started before anything waits on the backend: registration included.
TEST_F(UpdateLoopTest, StartUpStartsTheAgentBeforeAskingTheBackend) {
  state_->SetSupervisorID("");  // registration comes first among the requests
  std::size_t requests_at_start = 99;
  {
    std::lock_guard lock(steps_->mu);
    steps_->on_start_agent = [&] { requests_at_start = http_.Requests().size(); };
  }
  UpdateLoop& loop = MakeLoop();
  ASSERT_TRUE(loop.Initialize({}).has_value());
  EXPECT_EQ(requests_at_start, 0u);
  EXPECT_GT(http_.Requests().size(), 0u);  // the registration, refused
  EXPECT_EQ(Calls(), std::vector<std::string>{"StartInstalledAgent"});
  loop.Shutdown();
}

// A 429 or 503 answer with Retry-After lengthens the back-off to the backend's wait, at most
// 3600 s, and says so once; a shorter wait, another status, a value that is not one or none at
// all leave the table's interval.
TEST_F(UpdateLoopTest, RetryAfterOfTheBackendLengthensTheBackOff) {
  auto date = [this](std::chrono::seconds from_now) {
    std::time_t t = std::chrono::system_clock::to_time_t(clock_.Now() + from_now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text);
  };
  struct Case {
    int status;
    std::string retry_after;
    base::Duration want;
    std::string log;  // empty: no line about it
  };
  const Case cases[] = {
      {503, "600", 600s, "Backend asked to retry after 600s"},
      {429, " 120 ", 120s, "Backend asked to retry after 120s"},
      {503, "10", 30s, "Backend asked to retry after 10s"},
      {503, "86400", 3600s, "Backend asked to retry after 86400s"},
      {429, date(900s), 900s, "Backend asked to retry after 900s"},
      {503, date(-900s), 30s, "Backend asked to retry after 0s"},
      {503, "soon", 30s, ""},
      {503, "-5", 30s, ""},
      {500, "600", 30s, ""},
      {503, "", 30s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.retry_after);
    testing::LogCapture logs;
    backend_.Config(c.status, "busy");
    backend_.RetryAfter(c.retry_after);
    UpdateLoop& loop = MakeLoop();
    ASSERT_TRUE(loop.Initialize({}).has_value());
    loop.RunCycle({});
    EXPECT_EQ(loop.Interval(), c.want);
    EXPECT_EQ(loop.FailedSyncCount(), 8);
    std::string text = logs.TakeText();
    if (c.log.empty()) {
      EXPECT_EQ(text.find("Backend asked to retry"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(Logged(text, "INFO", c.log)) << text;
    }
    EXPECT_TRUE(
        Logged(text, "INFO",
               fmt::format("Next request interval: {}.000000s",
                           std::chrono::duration_cast<std::chrono::seconds>(c.want).count())))
        << text;
    loop.Shutdown();
  }
}

// The running loop on the fake clock, through random histories: signals (the trigger file, agent
// crashes, other forced updates) while it waits and during cycles, cycles of any length, and the
// backend's answers (any interval; failures in runs, some with Retry-After as seconds or a date,
// some with a header to ignore). The history it leaves keeps the rules (timing_trace.h): one
// cycle per wake-up, no cycle sooner than the back-off after a failure unless the trigger file
// asked, the table and the clamp exact.
TEST_F(UpdateLoopTest, RandomHistoriesOnTheRunningLoopKeepTheRules) {
  using timing_trace::Script;
  using timing_trace::TraceEvent;
  const fs::path trigger = home_.path() / "watched_files" / "update.txt";
  constexpr int kCycles = 40;
  const auto seeds = timing_trace::Seeds(12);
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(fmt::format("seed {} (replay: TAVIK_TIMING_SEED={})", seed, seed));
    testing::LogCapture logs;  // keeps the output short
    Script script(seed);
    std::mutex mu;  // the trace is written by the test's thread and by the loop's, in turns
    std::vector<TraceEvent> trace;
    int cycles = 0;
    auto record = [&](TraceEvent e) {
      std::lock_guard lock(mu);
      trace.push_back(e);
    };
    auto send = [&](timing_trace::Wake signal, bool in_cycle) {
      record({.kind = TraceEvent::kSignal, .at = clock_.SteadyNow(), .signal = signal});
      switch (signal) {
        case timing_trace::Wake::kTriggerFile: {
          // The watcher has removed the file left before it started (below), and taken the last
          // trigger: this one is a creation it sees.
          ASSERT_TRUE(testing::WaitFor([&] { return !fs::exists(trigger); }));
          std::size_t queued = sup_->ForceUpdateChan->Size();
          testing::WriteFile(trigger, "force_update");
          // During a cycle nobody takes it: wait until the watcher has queued it.
          if (in_cycle) {
            ASSERT_TRUE(testing::WaitFor([&] { return sup_->ForceUpdateChan->Size() > queued; }));
          }
          break;
        }
        case timing_trace::Wake::kAgentCrash: {
          {
            std::lock_guard lock(steps_->mu);
            steps_->restart_pending = true;
          }
          sup_->ForceUpdateChan->TrySend();
          break;
        }
        case timing_trace::Wake::kForceUpdate:
          sup_->ForceUpdateChan->TrySend();
          break;
      }
    };
    // Each configuration request is one cycle: it takes its time, signals come during it, and
    // the backend answers as the script says.
    backend_.OnConfig([&](const std::string& reason) {
      const base::MonoTime start = clock_.SteadyNow();
      record({.kind = TraceEvent::kCycleStart, .at = start, .reason = reason});
      // A storm never ends on its own: past the script, the backend answers 3600 s.
      if (++cycles > kCycles + 20) {
        record({.kind = TraceEvent::kCycleEnd, .at = start, .ok = true, .interval = 3600});
        return Respond(200, R"({"next_request_interval_sec": 3600})");
      }
      base::Duration length = script.CycleLength();
      for (int k = script.SignalsInCycle(); k > 0; --k) {
        clock_.Advance(length / 4);
        send(script.PickSignal(), true);
      }
      clock_.Advance(start + length - clock_.SteadyNow());
      Script::Answer answer = script.NextAnswer();
      TraceEvent end{.kind = TraceEvent::kCycleEnd, .at = clock_.SteadyNow(), .ok = answer.ok};
      if (answer.ok) {
        end.interval = answer.interval;
        record(end);
        return Respond(200, fmt::format(R"({{"next_request_interval_sec": {}}})", answer.interval));
      }
      api::HTTPResponse response = Respond(answer.status, "down");
      if (answer.retry_after) {
        if (script.Chance(0.1)) {
          response.retry_after = "later";  // not a wait: ignored
        } else if (script.Chance(0.5)) {
          response.retry_after = std::to_string(answer.retry_after->count());
          end.retry_after = *answer.retry_after;
        } else {
          // A date, whole seconds from the second the answer comes in.
          auto at = std::chrono::floor<std::chrono::seconds>(clock_.Now()) + *answer.retry_after;
          std::time_t t = std::chrono::system_clock::to_time_t(at);
          std::tm tm{};
          gmtime_r(&t, &tm);
          char text[64];
          std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
          response.retry_after = text;
          end.retry_after = *answer.retry_after;
        }
      } else if (script.Chance(0.2)) {
        response.retry_after = "120";  // on a 500: ignored
      }
      record(end);
      return response;
    });

    // Nothing left from the last history.
    while (sup_->ForceUpdateChan && sup_->ForceUpdateChan->TryReceive()) {
    }
    {
      std::lock_guard lock(steps_->mu);
      steps_->restart_pending = false;
    }
    // A file that the new watcher removes as left from before it: once it is gone, the watch is
    // set up.
    testing::WriteFile(trigger, "stale");
    const base::MonoTime start = clock_.SteadyNow();
    uint64_t parks = clock_.Parks();
    StartLoop();
    for (;;) {
      std::optional<base::MonoTime> due = clock_.AwaitPark(parks);
      ASSERT_TRUE(due) << "the loop did not come back to wait";
      parks = clock_.Parks();
      {
        std::lock_guard lock(mu);
        if (cycles >= kCycles) break;
      }
      base::MonoTime now = clock_.SteadyNow();
      ASSERT_LT(now, *due);
      if (std::optional<base::MonoTime> at = script.SignalBefore(now, *due)) {
        clock_.Advance(*at - now);
        send(script.PickSignal(), false);
      } else {
        clock_.Advance(*due - now);
      }
    }
    StopLoop();
    backend_.OnConfig(nullptr);
    std::lock_guard lock(mu);
    if (auto broken = timing_trace::CheckTrace(start, trace)) FAIL() << *broken;
  }
}

TEST_F(UpdateLoopTest, ForceUpdateQueueHoldsTenAndNeverBlocksSenders) {
  UpdateLoop& loop = MakeLoop();
  (void)loop;
  auto& queue = *sup_->ForceUpdateChan;
  EXPECT_EQ(queue.Capacity(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(queue.TrySend());
  EXPECT_FALSE(queue.TrySend());  // dropped, not blocked
}

TEST_F(UpdateLoopTest, TickThatFellDueDuringACycleIsDropped) {
  backend_.Interval(60);
  StartLoop();
  AwaitPolls(1);

  // A cycle (started by a signal) that outlasts the 60 s interval.
  std::mutex gate;
  gate.lock();
  {
    std::lock_guard lock(steps_->mu);
    steps_->on_sync = [&] { std::lock_guard hold(gate); };
  }
  sup_->ForceUpdateChan->TrySend();
  ASSERT_TRUE(testing::WaitFor([&] { return backend_.Polls() == 2; }));
  clock_.Advance(90s);
  {
    std::lock_guard lock(steps_->mu);
    steps_->on_sync = nullptr;
  }
  gate.unlock();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The next poll is one full interval after the end of that cycle, not at once.
  ExpectNextPollAfter(60s, "interval");
}

TEST_F(UpdateLoopTest, SupervisorIDIsRecoveredFromTheConfiguration) {
  struct Case {
    const char* answer;
    std::string want_id;
  };
  const Case cases[] = {
      {R"({"next_request_interval_sec": 60, "supervisor_id": 42})", "42"},
      {R"({"next_request_interval_sec": 60, "supervisor_id": 0})", ""},
      {R"({"next_request_interval_sec": 60})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::LogCapture logs;
    fs::remove(home_.path() / "db.local");
    state_->SetSupervisorID("");
    backend_.Config(200, c.answer);
    UpdateLoop& loop = MakeLoop();

    loop.RunCycle({});

    EXPECT_EQ(state_->SupervisorID(), c.want_id);
    EXPECT_EQ(loop.FailedSyncCount(), 16);  // a successful cycle either way
    std::string text = logs.TakeText();
    EXPECT_NE(text.find("Supervisor not registered, retrying registration"), std::string::npos);
    EXPECT_NE(text.find("Failed to register supervisor, attempting GetConfig for ID recovery: "),
              std::string::npos);
    if (!c.want_id.empty()) {
      EXPECT_NE(text.find("Recovering supervisor ID 42 from config response"), std::string::npos);
      auto stored = nlohmann::json::parse(testing::ReadFile(home_.path() / "db.local"));
      EXPECT_EQ(stored["supervisor_id"], "42");
      EXPECT_EQ(backend_.StatusPaths().back(), "/agent/supervisor/42/");
    } else {
      EXPECT_NE(text.find("Skipping UpdateStatus: supervisor not registered (no agent "
                          "associated)"),
                std::string::npos);
    }
  }
}

TEST_F(UpdateLoopTest, CycleReloadsTheStateFile) {
  testing::WriteFile(home_.path() / "db.local",
                     R"({"supervisor_id":"77","mac_address":"02:00:00:00:00:02","env":""})");
  UpdateLoop& loop = MakeLoop();
  loop.RunCycle({});
  EXPECT_EQ(backend_.StatusPaths().back(), "/agent/supervisor/77/");

  testing::LogCapture logs;
  testing::WriteFile(home_.path() / "db.local", "not json");
  loop.RunCycle({});
  EXPECT_TRUE(logs.Contains("Error reloading state: could not load internal state from disk: "));
  EXPECT_EQ(backend_.StatusPaths().back(), "/agent/supervisor/77/");  // the state in memory
}

TEST_F(UpdateLoopTest, TriggerFileStartsACycleAndIsDeleted) {
  backend_.Interval(3600);
  fs::create_directories(home_.path() / "watched_files");
  // Present before the watch starts: removed without a trigger of its own (the first cycle comes
  // after the watch), so that later triggers are creations again.
  testing::WriteFile(home_.path() / "watched_files" / "update.txt", "force_update");
  StartLoop();
  AwaitPolls(1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backend_.Polls(), 1u);
  EXPECT_FALSE(fs::exists(home_.path() / "watched_files" / "update.txt"));

  auto releases = [this] { return std::ranges::count(Calls(), std::string("ReleaseHolds")); };
  EXPECT_EQ(releases(), 0);
  testing::WriteFile(home_.path() / "watched_files" / "update.txt", "force_update");
  AwaitPolls(2);
  EXPECT_EQ(backend_.Reasons().back(), "external_trigger");
  EXPECT_FALSE(fs::exists(home_.path() / "watched_files" / "update.txt"));
  // The operator's retry: held instructions are tried again in that cycle, after the state's
  // reload and before the instructions are carried out.
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(releases(), 1);
  auto at = std::ranges::find(calls, std::string("ReleaseHolds"));
  EXPECT_NE(std::find(at, calls.end(), std::string("SyncApps")), calls.end());

  // Another forced update is no retry.
  sup_->ForceUpdateChan->TrySend();
  AwaitPolls(3);
  EXPECT_EQ(releases(), 1);
}

TEST_F(UpdateLoopTest, StartUpMigratesRegistersAndCreatesTheWatchedDirectory) {
  testing::LogCapture logs;
  state_->SetMacAddress("");  // an ID stored by an earlier version
  UpdateLoop& loop = MakeLoop();

  ASSERT_TRUE(loop.Initialize({}).has_value());

  EXPECT_EQ(state_->SupervisorID(), "");
  EXPECT_TRUE(fs::is_directory(home_.path() / "watched_files"));
  EXPECT_EQ(loop.Interval(), base::Duration(300s));
  std::string text = logs.TakeText();
  for (const char* line : {
           "Migrating supervisor registration: no MAC address stored, clearing ID to "
           "re-register with correct physical MAC",
           "Supervisor not registered, registering with API",
           "Failed to register supervisor: ",
           "Update file info: ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(loop.Wait({}), WakeUp::kFirstTick);
  EXPECT_EQ(loop.RequestReason(), "starting");
  loop.Shutdown();
}

TEST_F(UpdateLoopTest, EmptyTokenStopsStartUpBeforeWatchingAndCycles) {
  testing::LogCapture logs;
  MakeLoop("");

  base::Status result = loop_->Run({});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "invalid rollbar token");
  EXPECT_FALSE(fs::exists(home_.path() / "watched_files"));
  EXPECT_EQ(backend_.Polls(), 0u);
  std::string text = logs.TakeText();
  EXPECT_NE(text.find("Update loop starting"), std::string::npos);
  EXPECT_NE(text.find("Error initializing updater: invalid rollbar token"), std::string::npos);
  EXPECT_NE(text.find("Exiting UpdateLoop!"), std::string::npos);
}

TEST_F(UpdateLoopTest, CancellationEndsTheWait) {
  testing::LogCapture logs;
  backend_.Interval(3600);
  StartLoop();
  AwaitPolls(1);
  StopLoop();
  EXPECT_TRUE(run_result_.has_value());
  EXPECT_TRUE(logs.Contains("Context was cancelled, exiting updateLoop."));
  EXPECT_TRUE(logs.Contains("Exiting UpdateLoop!"));
}

// The status board follows the loop: its phase (what the service manager's watchdog judges), the
// last and the next poll with a failure's reason, and the agent's version and state, which are
// followed between cycles too while the loop runs.
TEST_F(UpdateLoopTest, StatusBoardFollowsTheCyclesAndTheAgent) {
  using Loop = supervisor::StatusSnapshot::Loop;
  using apps::state::State;
  testing::TestContext agent_ctx({.real_clock = true, .real_http = true});
  auto agent = apps::agent::NewApp("", "1.0.0", "", "", "", nullptr, agent_ctx);
  state_->AddApp(agent);
  supervisor::StatusBoard& board = *sup_->Board;
  std::optional<supervisor::StatusSnapshot> during;
  {
    std::lock_guard lock(steps_->mu);
    steps_->on_sync = [&] { during = board.Get(); };
  }
  backend_.Interval(3600);
  const base::SysTime start = clock_.Now();
  StartLoop();
  AwaitPolls(1);

  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->loop, Loop::kCycling);
  EXPECT_EQ(during->busy_since, clock_.SteadyNow());
  supervisor::StatusSnapshot s = board.Get();
  EXPECT_EQ(s.loop, Loop::kWaiting);
  EXPECT_EQ(s.last_poll, start);
  EXPECT_EQ(s.last_poll_error, "");
  EXPECT_EQ(s.next_poll, start + 3600s);
  EXPECT_EQ(s.agent_version, "1.0.0");
  EXPECT_EQ(s.agent_state, State::kIdle);

  agent->SetState(State::kError);  // between cycles, as after a crash loop
  EXPECT_EQ(board.Get().agent_state, State::kError);

  backend_.Config(503, "down");
  clock_.Advance(10s);
  sup_->ForceUpdateChan->TrySend();
  AwaitPolls(2);
  s = board.Get();
  EXPECT_EQ(s.last_poll, start + 10s);
  EXPECT_EQ(s.last_poll_error, "failed to get supervisor config: 503 Service Unavailable. Body: down");
  EXPECT_EQ(s.next_poll, start + 10s + 30s);

  StopLoop();
  EXPECT_EQ(board.Get().loop, Loop::kEnded);
  agent->SetState(State::kRunning);  // no longer followed
  EXPECT_EQ(board.Get().agent_state, State::kError);
}

}  // namespace
}  // namespace tavik::daemon
