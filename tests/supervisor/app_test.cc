// Application synchronisation, stopping all applications and the duplicate-agent check.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/agent/agent.h"
#include "apps/chromium/chromium.h"
#include "settings/home_layout.h"
#include "supervisor/app.h"
#include "supervisor/supervisor.h"
#include "testing/fake_http_client.h"
#include "testing/fake_app.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

// environ hands the test's own environment to the agent copies started with posix_spawn.
extern char** environ;

namespace tavik::supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tavik::testing::LogCapture;
using tavik::testing::ReadFile;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;

// Two distinct kinds let the collected error be checked for each original cause with Is.
constexpr base::ErrorKind kFirstFailure{"first"};
constexpr base::ErrorKind kSecondFailure{"second"};

// A fake application whose action and stop do what the test says.
class ScriptedApp : public tavik::testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  // By default the action succeeds; tests replace it to fail or to cancel.
  std::function<base::Status()> action = [] { return base::Status{}; };
  std::function<void()> on_stop = [] {};
  // Each call is counted before the scripted action runs, so a failing action still counts.
  base::Status PerformAction(std::stop_token, const api::options::Supervisor&) override {
    ++actions;
    return action();
  }
  // The stop token and flag are ignored; only on_stop runs.
  void Stop(std::stop_token, bool) override { on_stop(); }
  int actions = 0;
};

class SyncAppsTest : public ::testing::Test {
 protected:
  // The supervisor's environment DEV and ID 42 show up later as the browser's env and in the
  // log-upload URL; the queue holds up to 10 signals.
  SyncAppsTest()
      : state_(std::make_shared<state::InternalState>()),
        s_(state_, ctx_) {
    // Agents get an empty process list, so their actions never see processes from the host.
    agent_ctx_.list_processes = [](std::stop_token) {
      return base::Result<std::vector<platform::Process>>(std::vector<platform::Process>{});
    };
    s_.ForceUpdateChan = std::make_shared<base::SignalQueue>(10);
    state_->SetEnv("DEV");
    state_->SetSupervisorID("42");
    state_path_ = settings::HomeLayout(home_.path().string()).StateFile();
  }

  // Creates an agent with ID 1001, version 1.0.0 and the given action in environment DEV over the
  // agent context; a remover, when given, replaces how the agent deletes paths.
  std::shared_ptr<apps::agent::Agent> AddAgent(std::string action,
                                               apps::agent::PathRemover remover = nullptr) {
    auto agent = apps::agent::NewApp("1001", "1.0.0", "key", std::move(action), "DEV", nullptr,
                                     agent_ctx_, {.remove_path = std::move(remover)});
    state_->AddApp(agent);
    return agent;
  }
  std::shared_ptr<ScriptedApp> AddScripted(const std::string& name) {
    auto app = std::make_shared<ScriptedApp>(name);
    state_->AddApp(app);
    return app;
  }
  // Reads the apps member of the saved state file; parse throws if the file is missing or
  // malformed.
  nlohmann::json StoredApps() {
    return nlohmann::json::parse(ReadFile(state_path_))["apps"];
  }

  TempDir home_;
  tavik::testing::FakeHTTPClient http_;
  tavik::testing::TestContext ctx_{
      {.home = home_.path().string(), .http = &http_, .real_clock = true}};
  TempDir agent_home_;
  // The agents' own: another home, and no processes listed.
  tavik::testing::TestContext agent_ctx_{
      {.home = agent_home_.path().string(), .real_clock = true, .real_http = true}};
  std::shared_ptr<state::InternalState> state_;
  Supervisor s_;
  std::string state_path_;
  LogCapture logs_;
};

// Wraps the given applications JSON in a full configuration and decodes it as the backend's answer
// would be.
api::res::POSTSupervisorConfig Config(const char* applications) {
  auto cfg = api::res::DecodeSupervisorConfig(
      std::string(R"({"applications":)") + applications + "}");
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return *cfg;
}

TEST_F(SyncAppsTest, UpdatesTheAgentCreatesTheBrowserAndSkipsTheSupervisor) {
  auto agent = AddAgent("");
  auto cfg = Config(R"({"agent":{"action_type":"stop","version":"2.0.0","checksum":"c2"},
                        "chromium":{"action_type":"stop","version":"120.0"},
                        "supervisor":{"action_type":"install","version":"9.9.9"}})");
  // The supervisor entry must be skipped rather than created as an app, and a cleared persist flag
  // afterwards shows the state was saved.
  ASSERT_TRUE(s_.SyncApps({}, cfg));

  EXPECT_EQ(agent->GetVersion(), "2.0.0");
  EXPECT_EQ(agent->GetAction(), "stop");
  auto* browser = dynamic_cast<apps::chromium::Chromium*>(state_->GetAppByName("chromium").get());
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->GetVersion(), "120.0");
  EXPECT_EQ(browser->GetAction(), "stop");
  EXPECT_EQ(browser->GetEnv(), "DEV");
  EXPECT_EQ(state_->GetAppByName("supervisor"), nullptr);
  EXPECT_FALSE(state_->PersistRequired());

  auto stored = StoredApps();
  EXPECT_EQ(stored["agent"]["version"], "2.0.0");
  EXPECT_EQ(stored["chromium"]["version"], "120.0");
  EXPECT_TRUE(logs_.Contains("App 'chromium' not found in state, creating it (action: stop)"));
  EXPECT_TRUE(logs_.Contains("App 'chromium' added to state successfully"));
  EXPECT_TRUE(logs_.Contains("Chromium action completed, keeping it in state (action: stop)"));
  // A stop for an agent that is already Idle does nothing.
  EXPECT_TRUE(logs_.Contains("Agent already stopped (state=Idle), no action needed"));
  EXPECT_TRUE(logs_.Contains(R"(Processing API response: {"agent":{"action_type":"stop")"));
}

TEST_F(SyncAppsTest, NamesThatCannotBeCreatedAreLoggedAndSkipped) {
  auto other = AddScripted("chromium");
  // browser is an unknown type and agent may not be created on the fly; both are logged and
  // skipped, and the null chromium entry leaves the existing app alone.
  auto cfg = Config(R"({"browser":{"action_type":"install"},"agent":{"action_type":"install"},
                        "chromium":null})");
  ASSERT_TRUE(s_.SyncApps({}, cfg));
  EXPECT_TRUE(logs_.Contains("Failed to create app 'browser': unknown app type: browser"));
  EXPECT_TRUE(logs_.Contains("Failed to create app 'agent': agent should be created during "
                             "supervisor installation, not dynamically"));
  EXPECT_EQ(state_->GetApps().size(), 1u);
  EXPECT_EQ(other->actions, 1);  // its last instruction is carried out again
}

TEST_F(SyncAppsTest, SuccessfulUninstallRemovesTheAgent) {
  AddAgent("");
  // A file under apps/agent gives the uninstall something to remove; afterwards the whole
  // directory must be gone.
  WriteFile(agent_home_.path() / "apps" / "agent" / "tavik-agent", "x");
  ASSERT_TRUE(s_.SyncApps({}, Config(R"({"agent":{"action_type":"uninstall","version":"1.0.0"}})")));
  EXPECT_EQ(state_->GetAppByName("agent"), nullptr);
  EXPECT_FALSE(fs::exists(agent_home_.path() / "apps" / "agent"));
  EXPECT_FALSE(StoredApps().contains("agent"));
  EXPECT_TRUE(logs_.Contains("Removing agent app from state because it was uninstalled"));
}

TEST_F(SyncAppsTest, FailedUninstallKeepsTheAgentAndUploadsLogs) {
  // The remover always fails, so the uninstall fails and the agent must stay.
  AddAgent("", [](const std::string& path) -> base::Status {
    return base::Fail(base::Errorf("unlinkat {}: permission denied", path));
  });
  // The supervisor's log file, named after its version, supplies the log_lines sent in the upload.
  WriteFile(home_.path() / "logs" / ("tavik-supervisor-" + Supervisor::Version() + ".log"),
            "line 1\nline 2\n");
  // Every HTTP call answers 503, so the upload fails; that failure is only logged and the returned
  // error is the uninstall's.
  http_.SetResult(api::HTTPResponse{503, "503 Service Unavailable", ""});

  auto st = s_.SyncApps({}, Config(R"({"agent":{"action_type":"uninstall"}})"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("error performing app actions: unable to uninstall agent: "
                                    "unlinkat "));
  EXPECT_NE(state_->GetAppByName("agent"), nullptr);
  EXPECT_TRUE(StoredApps().contains("agent"));

  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].url.ends_with("/agent/supervisor/42/logs/")) << requests[0].url;
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["reason"], "uninstall_failed_agent");
  EXPECT_EQ(body["log_lines"], nlohmann::json({"line 1", "line 2"}));
  EXPECT_EQ(body["context"]["agent_state"], "Error");
  EXPECT_TRUE(logs_.Contains("Uploading logs due to uninstall failure"));
  EXPECT_TRUE(logs_.Contains("Failed to upload logs after uninstall failure: API returned "
                             "non-OK status: 503"));
}

// A removal held after failing again and again (it succeeds as a poll) is no removal: the agent
// stays in the state.
TEST_F(SyncAppsTest, AHeldRemovalKeepsTheAgent) {
  auto agent = AddAgent("uninstall");
  // One hour from now in epoch seconds, so the hold's next try lies in the future.
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() + std::chrono::hours(1))
                                .time_since_epoch())
                            .count();
  // A hold after three failures with its next try still ahead: the uninstall is not tried now, the
  // sync succeeds, and success must not be read as a removal.
  ASSERT_TRUE(agent->UnmarshalJSON(nlohmann::json{
      {"hold",
       {{"action", "uninstall"}, {"version", "1.0.0"}, {"checksum", ""}, {"failures", 3},
        {"last_error", "unlinkat: permission denied"}, {"next_try_ts", later}}}}));

  ASSERT_TRUE(s_.SyncApps({}, Config(R"({"agent":{"action_type":"uninstall","version":"1.0.0"}})")));
  EXPECT_NE(state_->GetAppByName("agent"), nullptr);
  EXPECT_TRUE(StoredApps().contains("agent"));
  EXPECT_FALSE(logs_.Contains("Removing agent app from state"));
}

TEST_F(SyncAppsTest, FailuresAreCollectedIntoOneErrorThatKeepsEachCause) {
  auto a = AddScripted("alpha");
  auto b = AddScripted("beta");
  a->action = [] { return base::Fail(base::Error("alpha failed", &kFirstFailure)); };
  b->action = [] { return base::Fail(base::Error("beta failed", &kSecondFailure)); };
  // No applications are listed, yet both apps in the state act, and the second still runs after
  // the first fails; the messages join in order.
  auto st = s_.SyncApps({}, Config("{}"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error performing app actions: alpha failed: beta failed");
  EXPECT_TRUE(st.error().Is(kFirstFailure));
  EXPECT_TRUE(st.error().Is(kSecondFailure));
  EXPECT_TRUE(logs_.Contains("Unable to update app alpha: alpha failed"));
  EXPECT_TRUE(logs_.Contains("Unable to update app beta: beta failed"));
}

TEST_F(SyncAppsTest, CancellationBetweenApplicationsStopsWithoutSaving) {
  std::stop_source stop;
  auto a = AddScripted("alpha");
  auto b = AddScripted("beta");
  // Alpha's action changes its version and then cancels, so beta must never run.
  a->action = [&] {
    a->version = "changed by the action";
    stop.request_stop();
    return base::Status{};
  };
  auto cfg = Config(R"({"alpha":{"action_type":"install"}})");
  // With persist required, the save before the actions runs and writes the state as it was before
  // alpha's change.
  state_->SetPersistRequired(true);
  auto st = s_.SyncApps(stop.get_token(), cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_EQ(b->actions, 0);
  ASSERT_TRUE(fs::exists(state_path_));  // saved by the first half, not by the second
  EXPECT_THAT(ReadFile(state_path_), Not(HasSubstr("changed by the action")));
  EXPECT_TRUE(logs_.Contains("Context done, stopping processing API response."));

  // Cancelled before the first half: nothing is touched or saved.
  fs::remove(state_path_);
  // The token is already stopped, so the call fails at once without writing a file.
  EXPECT_FALSE(s_.SyncApps(stop.get_token(), cfg));
  EXPECT_FALSE(fs::exists(state_path_));
}

TEST_F(SyncAppsTest, StopAllAppsStopsInParallel) {
  auto a = AddScripted("alpha");
  auto b = AddScripted("beta");
  // Each stop waits at the barrier for the other, so if the stops ran one after the other the
  // first would wait forever and the test would hang.
  std::barrier both(2);
  std::atomic<int> stopped{0};
  auto meet = [&] {
    both.arrive_and_wait();  // only passes when the other stop runs at the same time
    ++stopped;
  };
  a->on_stop = meet;
  b->on_stop = meet;
  s_.StopAllApps({});
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_TRUE(logs_.Contains("Stopping app alpha"));
  EXPECT_TRUE(logs_.Contains("App beta stopped"));
}

// ---- Duplicate agents -------------------------------------------------------------------------

class DuplicateAgentsTest : public SyncAppsTest {
 protected:
  // Kills and reaps each child still listed, so no agent copy outlives the test.
  ~DuplicateAgentsTest() override {
    for (pid_t pid : spawned_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // A demo agent copy named "tavik-agent", started by the test as a foreign agent.
  pid_t SpawnForeign() {
    // Each copy gets its own directory but the file name tavik-agent, which is what the duplicate
    // check looks for.
    fs::path dir = agent_home_.path() / ("foreign" + std::to_string(spawned_.size()));
    fs::create_directories(dir);
    fs::copy_file(TAVIK_DEMO_AGENT_PATH, dir / "tavik-agent");
    std::string path = (dir / "tavik-agent").string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns 0 on success and writes the child's PID into pid.
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    spawned_.push_back(pid);
    // watched_ holds the PIDs the narrowed process list may report.
    watched_.insert(pid);
    return pid;
  }
  // Whether the test's child was killed by SIGKILL (reaps it).
  bool KilledBySigkill(pid_t pid) {
    int status = 0;
    // Blocks until the child ends; it is then removed from spawned_ so the destructor does not
    // signal or reap it again.
    if (::waitpid(pid, &status, 0) != pid) return false;
    std::erase(spawned_, pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  bool Alive(pid_t pid) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 only while the child still runs; an ended child returns its
    // PID and an error returns -1, both giving false.
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  // The host's real process list, narrowed to the processes of this test so that agents of
  // anything else running on the host are never touched.
  void NarrowToWatched() {
    // Replaces the supervisor context's lister; a failed read is passed on unchanged, and watched_
    // is read at each call, so PIDs added later are included.
    ctx_.list_processes = [this](std::stop_token st) -> base::Result<std::vector<platform::Process>> {
      auto all = platform::GetAllProcesses(st);
      if (!all) return all;
      std::vector<platform::Process> mine;
      for (const auto& p : *all) {
        if (watched_.contains(p.Pid())) mine.push_back(p);
      }
      return mine;
    };
  }
  // Waits until the process has replaced its image with the agent's (its name is then known).
  static void AwaitExec(pid_t pid) {
    // Polls every millisecond, up to 2000 times, for the exe link to name tavik-agent; on timeout
    // it returns quietly and the later checks decide the outcome.
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "tavik-agent") {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<pid_t> spawned_;
  std::set<int> watched_;
};

TEST_F(DuplicateAgentsTest, KillsForeignAgentsButNotOurOwn) {
  // The demo binary at the agent's own path lets Start run a real process.
  fs::create_directories(agent_home_.path() / "apps" / "agent");
  fs::copy_file(TAVIK_DEMO_AGENT_PATH, agent_home_.path() / "apps" / "agent" / "tavik-agent");
  auto own = AddAgent("install");
  ASSERT_TRUE(own->Start({}));
  // The own agent's PID is watched so it appears in the list and must be spared.
  watched_.insert(own->GetPID());
  pid_t f1 = SpawnForeign();
  pid_t f2 = SpawnForeign();
  for (pid_t p : {own->GetPID(), f1, f2}) AwaitExec(p);
  NarrowToWatched();

  // Three agents are listed; both foreign ones get SIGKILL while ours, checked with signal 0,
  // still exists and stays Running.
  ASSERT_TRUE(s_.CheckAndFixDuplicateAgents({}));
  EXPECT_TRUE(KilledBySigkill(f1));
  EXPECT_TRUE(KilledBySigkill(f2));
  EXPECT_EQ(::kill(own->GetPID(), 0), 0);
  EXPECT_EQ(own->State(), apps::state::State::kRunning);
  EXPECT_TRUE(logs_.Contains("Found 3 agent processes (PIDs: "));
  EXPECT_TRUE(logs_.Contains("our PID: " + std::to_string(own->GetPID()) +
                             " — killing foreign processes"));
  EXPECT_TRUE(logs_.Contains("Killing foreign agent PID " + std::to_string(f1)));
}

TEST_F(DuplicateAgentsTest, WithoutOwnAgentEveryDuplicateDiesAndASingleOneLives) {
  // A single agent with no own agent in the state is not a duplicate and is left alive.
  pid_t single = SpawnForeign();
  AwaitExec(single);
  NarrowToWatched();
  ASSERT_TRUE(s_.CheckAndFixDuplicateAgents({}));
  EXPECT_TRUE(Alive(single));
  EXPECT_FALSE(logs_.Contains("killing foreign processes"));

  // The agent added now is not running, so two foreign agents are listed, ours is 0 and both die.
  AddAgent("");  // not running: our PID is 0
  pid_t second = SpawnForeign();
  AwaitExec(second);
  ASSERT_TRUE(s_.CheckAndFixDuplicateAgents({}));
  EXPECT_TRUE(KilledBySigkill(single));
  EXPECT_TRUE(KilledBySigkill(second));
  EXPECT_TRUE(logs_.Contains("our PID: 0 — killing foreign processes"));
}

// Before its own agent starts, the supervisor ends even a single agent it did not start (a killed
// predecessor's); its own running agent is never one of them.
TEST_F(DuplicateAgentsTest, BeforeTheOwnStartASingleForeignAgentEnds) {
  pid_t single = SpawnForeign();
  AwaitExec(single);
  NarrowToWatched();
  // Unlike the duplicate check, this kills even a single agent the supervisor did not start.
  ASSERT_TRUE(s_.EndForeignAgents({}));
  EXPECT_TRUE(KilledBySigkill(single));
  EXPECT_TRUE(logs_.Contains("our PID: 0 — killing foreign processes"));

  fs::create_directories(agent_home_.path() / "apps" / "agent");
  fs::copy_file(TAVIK_DEMO_AGENT_PATH, agent_home_.path() / "apps" / "agent" / "tavik-agent");
  auto own = AddAgent("install");
  ASSERT_TRUE(own->Start({}));
  watched_.insert(own->GetPID());
  AwaitExec(own->GetPID());
  (void)logs_.Take();
  // Our running agent is the only one listed, so nothing is killed.
  ASSERT_TRUE(s_.EndForeignAgents({}));
  EXPECT_EQ(::kill(own->GetPID(), 0), 0);
  EXPECT_FALSE(logs_.Contains("killing foreign processes"));
}

// A list entry whose id has since been given to another process (here: the same id with another
// start time) is never signalled.
TEST_F(DuplicateAgentsTest, AProcessWhoseIdWasReusedSinceTheListIsSpared) {
  pid_t listed = SpawnForeign();
  pid_t reused = SpawnForeign();
  for (pid_t p : {listed, reused}) AwaitExec(p);
  NarrowToWatched();
  // The narrowed lister is kept and wrapped; the reused PID's start time is reported a second
  // earlier, so the listed entry no longer matches the running process.
  auto narrowed = ctx_.list_processes;
  ctx_.list_processes = [&](std::stop_token st) -> base::Result<std::vector<platform::Process>> {
    auto list = narrowed(st);
    if (!list) return list;
    for (auto& p : *list) {
      if (p.Pid() == reused) {
        p = platform::Process(p.Pid(), p.Name(), p.CreateTime() - std::chrono::seconds(1),
                              p.Pgid());
      }
    }
    return list;
  };
  // The matching entry is killed, while the one whose start time differs is spared and logged as
  // ended.
  ASSERT_TRUE(s_.CheckAndFixDuplicateAgents({}));
  EXPECT_TRUE(KilledBySigkill(listed));
  EXPECT_TRUE(Alive(reused));
  EXPECT_TRUE(logs_.Contains("Agent PID " + std::to_string(reused) +
                             " has ended since the list was read"));
}

TEST_F(DuplicateAgentsTest, UnreadableProcessListFails) {
  // A lister that fails makes the check fail, with its message under the "could not get processes:
  // " prefix.
  ctx_.list_processes = [](std::stop_token) -> base::Result<std::vector<platform::Process>> {
    return base::Fail(base::Errorf("open /proc: permission denied"));
  };
  auto st = s_.CheckAndFixDuplicateAgents({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "could not get processes: open /proc: permission denied");
}

TEST(AppKindsTest, StoredRecordsBecomeLiveAgentAndBrowser) {
  tavik::testing::TestContext ctx({.home = "/nonexistent/home"});
  // AppKinds turns stored records into live objects, so agent and chromium must come back as Agent
  // and Chromium.
  state::InternalState st({.app_kinds = AppKinds(ctx)});
  ASSERT_TRUE(st.UnmarshalJSON(
      R"({"apps":{"agent":{"name":"agent","version":"1.0.0","secret_key":"k"},
                  "chromium":{"name":"chromium","version":"120"}}})"));
  EXPECT_NE(dynamic_cast<apps::agent::Agent*>(st.GetAppByName("agent").get()), nullptr);
  EXPECT_NE(dynamic_cast<apps::chromium::Chromium*>(st.GetAppByName("chromium").get()), nullptr);
  // Marshalling writes the agent with id, name, env and version in that order, filling id and env
  // with empty strings.
  auto text = st.MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"("agent":{"id":"","name":"agent","env":"","version":"1.0.0")"));
}

}  // namespace
}  // namespace tavik::supervisor
