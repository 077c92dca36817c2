// Installation of the agent, with the download server and the backend answered through the
// HTTP seam (no server).
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_test_util.h"
#include "apps/agent/agent.h"
#include "testing/fake_http_client.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tavik::apps::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavik::testing::LogCapture;
using tavik::testing::ReadFile;
using tavik::testing::Respond;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;
using utils::testing::FixtureEntry;

// The agent of these tests records its environment beside itself and then waits.
const std::string kRecordingAgent = "env > \"$(dirname \"$0\")/env.txt\"\nexec sleep 600\n";

constexpr std::string_view kDownloadHost = "http://downloads.tavik.test";
constexpr std::string_view kAPIHost = "http://api.tavik.test";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_.SetHandler([this](const api::HTTPRequest& req) -> base::Result<api::HTTPResponse> {
      std::lock_guard lock(mu_);
      if (req.method == "GET" && req.url.starts_with(kDownloadHost)) {
        std::string path = req.url.substr(kDownloadHost.size());
        downloads_.push_back(path);
        if (on_download_) on_download_();
        auto it = packages_.find(path.substr(std::string("/download").size()));
        if (it == packages_.end()) return Respond(404);
        return Respond(200, it->second);
      }
      if (req.method == "POST" && req.url.starts_with(kAPIHost)) {
        auto version = req.headers.find("Tavik_supervisor_version");
        posts_.push_back({req.url.substr(kAPIHost.size()), req.body,
                          version == req.headers.end() ? "" : version->second});
        return association_;
      }
      return Respond(404);
    });
    download_env_.emplace("TAVIK_DOWNLOAD_BASE_URL", std::string(kDownloadHost) + "/download");
    api_env_.emplace("TAVIK_API_BASE_URL", std::string(kAPIHost) + "/api");
  }

  void TearDown() override {
    agent_.reset();  // kills a process it still runs
  }

  static std::string PackagePath(const std::string& env, const std::string& version) {
    return "/agentv2/" + env + "/" + getOS() + "/tavik-software-agentv2-" + version + "-" +
           getOS() + "-" + getArch() + ".zip";
  }
  void Serve(const std::string& env, const std::string& version, std::string bytes) {
    std::lock_guard lock(mu_);
    packages_[PackagePath(env, version)] = std::move(bytes);
  }
  std::vector<std::string> Downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  struct Post {
    std::string path, body, version_header;
  };
  std::vector<Post> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

  Agent& MakeAgent(const std::string& version, const std::string& checksum,
                   const std::string& env = "DEV") {
    agent_ = NewApp("1001", version, "agent-secret-0001", "install", env, nullptr,
                    ctx_);
    agent_->Update({.Action = "install", .Version = version, .Checksum = checksum}, env);
    return *agent_;
  }

  fs::path Folder() const { return home_.path() / "apps" / "agent"; }
  fs::path Staging() const { return home_.path() / "apps" / "agent.staging"; }
  fs::path Previous() const { return home_.path() / "apps" / "agent.previous"; }
  const api::options::Supervisor kOptions{"42", "DEV", "1.6.6"};

  tavik::testing::FakeHTTPClient http_;
  std::mutex mu_;
  std::map<std::string, std::string> packages_;
  std::vector<std::string> downloads_;
  std::vector<Post> posts_;
  api::HTTPResponse association_ = Respond(200, R"({"detail":"ok"})");
  std::function<void()> on_download_;  // called under mu_ for every download request
  std::optional<ScopedEnv> download_env_, api_env_;

  TempDir home_;
  tavik::testing::TestContext ctx_{{.home = home_.path().string(),
                             .http = &http_,
                             .real_clock = true,
                             .list_processes = testing::NoProcesses()}};
  LogCapture logs_;
  std::shared_ptr<Agent> agent_;
};

TEST_F(InstallTest, InstallsChecksStartsAndAssociates) {
  std::string package = testing::ScriptPackage(kRecordingAgent);
  Serve("DEV", "1.1.0", package);
  Agent& agent = MakeAgent("1.1.0", testing::Sha256Hex(package));

  ASSERT_TRUE(agent.PerformAction({}, kOptions));

  EXPECT_EQ(Downloads(), std::vector<std::string>{"/download" + PackagePath("DEV", "1.1.0")});
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "1.1.0");
  EXPECT_FALSE(fs::exists(Folder() / fs::path(PackagePath("DEV", "1.1.0")).filename()));
  EXPECT_EQ(agent.State(), state::State::kRunning);
  EXPECT_GT(agent.GetPID(), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return ReadFile(Folder() / "env.txt").find("AGENT_ID") != std::string::npos; }));
  EXPECT_THAT(ReadFile(Folder() / "env.txt"), HasSubstr("AGENT_SECRET_KEY=agent-secret-0001"));

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/agent/supervisor/42/associate-to-agent/");
  EXPECT_EQ(nlohmann::json::parse(posts[0].body),
            nlohmann::json::parse(R"({"agent_secret_key":"agent-secret-0001"})"));
  EXPECT_EQ(posts[0].version_header, "1.6.6");
  EXPECT_TRUE(logs_.Contains("Supervisor successfully associated to agent"));
  EXPECT_TRUE(logs_.Contains("Agent installed successfully"));

  // The next poll with the same instruction only makes sure the agent runs.
  int pid = agent.GetPID();
  ASSERT_TRUE(agent.PerformAction({}, kOptions));
  EXPECT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(agent.GetPID(), pid);
  EXPECT_TRUE(logs_.Contains("Agent already running (PID: " + std::to_string(pid) + ")"));
}

// A new version is downloaded, checked and extracted while the old agent still runs; then the old
// process is stopped, the folders exchanged (the old one's files gone, the credentials file and
// the incident records kept), and the new agent started. A version file with a line end still
// matches.
TEST_F(InstallTest, VersionChangeStagesWhileTheOldAgentRuns) {
  std::string v1 = testing::ScriptPackage(kRecordingAgent);
  std::string v2 = testing::ZipBytes({{"tavik-agent", AE_IFREG, 0755, "#!/bin/sh\n" + kRecordingAgent},
                                      {"v2-only.txt", AE_IFREG, 0644, "2"}});
  Serve("DEV", "1.0.0", v1);
  Serve("DEV", "1.1.0", v2);
  Agent& agent = MakeAgent("1.0.0", testing::Sha256Hex(v1));
  ASSERT_TRUE(agent.Install({}, kOptions));
  int old_pid = agent.GetPID();
  WriteFile(Folder() / "current_version.txt", "1.0.0\n");
  WriteFile(Folder() / "agent-data.db", "old");
  WriteFile(Folder() / "software.agent_secret_key", "agent-secret-0001");
  WriteFile(Folder() / "incidents" / "crash-loop-1.json", "{}");
  bool old_ran_during_download = false;
  on_download_ = [&] { old_ran_during_download = !testing::GoneOrZombie(old_pid); };

  agent.Update({.Action = "install", .Version = "1.1.0", .Checksum = testing::Sha256Hex(v2)}, "DEV");
  (void)logs_.Take();
  ASSERT_TRUE(agent.Install({}, kOptions));

  EXPECT_TRUE(old_ran_during_download);
  EXPECT_TRUE(testing::GoneOrZombie(old_pid));
  EXPECT_NE(agent.GetPID(), old_pid);
  EXPECT_EQ(agent.State(), state::State::kRunning);
  EXPECT_FALSE(fs::exists(Folder() / "agent-data.db"));
  EXPECT_TRUE(fs::exists(Folder() / "v2-only.txt"));
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "1.1.0");
  EXPECT_EQ(ReadFile(Folder() / "software.agent_secret_key"), "agent-secret-0001");
  EXPECT_EQ(ReadFile(Folder() / "incidents" / "crash-loop-1.json"), "{}");
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_FALSE(fs::exists(Previous()));
  // The Part's lines, in the new order: the package first, the old agent's end after it, the old
  // folder's removal last.
  auto lines = logs_.Lines();
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  const std::vector<std::string> order = {
      "Checksum validity = true",    "Uninstalling previous app version",
      "Killing process tree for PID", "Agent installed successfully",
      "App agent started: PID=",     "Uninstalling existing app"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_LT(at(order[i]), at(order[i + 1])) << order[i] << " / " << order[i + 1];
  }
  EXPECT_LT(at("Uninstalling existing app"), static_cast<long>(lines.size()));
}

// An agent that notes its version and process id in the home ("<version> <pid>" lines of
// started.txt), then waits.
std::string NotingAgent(const std::string& version) {
  return "echo \"" + version + " $$\" >> \"$TAVIK_SUPERVISOR_HOME/started.txt\"\nexec sleep 600\n";
}

// Whatever step of a version change fails, the installed agent stays installed, its folder as it
// was, and runs: whether it ran before (old agent running) or not (old agent stopped: the first
// poll after a restart of the service). A new version that cannot start is swapped back. The
// failure is reported as before.
TEST_F(InstallTest, FailedVersionChangeLeavesTheInstalledAgentRunning) {
  const std::string v1 = testing::ScriptPackage(NotingAgent("1.0.0"));
  Serve("DEV", "1.0.0", v1);
  auto last_started = [&] {
    std::string lines = ReadFile(home_.path() / "started.txt");
    if (!lines.empty()) lines.pop_back();
    return lines.substr(lines.rfind('\n') + 1);
  };
  const std::string staging = "error installing agent: error while installing agent: ";
  const std::string starting = "error installing agent: error starting agent: ";
  struct Case {
    std::string name;
    std::string package;   // empty: none served
    std::string checksum;  // empty: the package's own
    std::string error;
    bool swapped_back;  // the new version was swapped in, could not start, and was swapped out
  } cases[] = {
      {"download fails", "", std::string(64, '0'), staging + "error downloading file: ", false},
      {"checksum differs", testing::ScriptPackage(NotingAgent("2.0.0")), std::string(64, 'a'),
       staging + "invalid checksum for agent file, stopping installation", false},
      {"extraction fails", "not a zip archive", "",
       staging + "error extracting agent file: ", false},
      {"not executable",
       testing::ZipBytes({{"tavik-agent", AE_IFREG, 0644, "#!/bin/sh\n" + NotingAgent("2.0.0")}}),
       "", starting + "error starting agent: fork/exec ", true},
      {"not a program for this machine",
       testing::ZipBytes(
           {{"tavik-agent", AE_IFREG, 0755, std::string("\x7f") + "ELF for another machine"}}),
       "", starting + "error starting agent: fork/exec ", true},
      {"ends at once",
       testing::ScriptPackage(
           "echo \"2.0.0 $$\" >> \"$TAVIK_SUPERVISOR_HOME/started.txt\"\nexit 3\n"),
       "", starting + "the agent ended within 1s of its start (exit code 3)", true},
  };
  int serial = 0;
  for (const auto& c : cases) {
    for (bool old_running : {true, false}) {
      SCOPED_TRACE(c.name + (old_running ? ", old agent running" : ", old agent stopped"));
      fs::remove_all(home_.path() / "apps");
      fs::remove(home_.path() / "started.txt");
      Agent* agent = &MakeAgent("1.0.0", testing::Sha256Hex(v1));
      ASSERT_TRUE(agent->Install({}, kOptions));
      const int old_pid = agent->GetPID();
      WriteFile(Folder() / "agent-data.db", "old");
      WriteFile(Folder() / "software.agent_secret_key", "agent-secret-0001");

      const std::string version = "2.0." + std::to_string(++serial);
      if (!c.package.empty()) Serve("DEV", version, c.package);
      const std::string sum = c.checksum.empty() ? testing::Sha256Hex(c.package) : c.checksum;
      if (old_running) {
        agent->Update({.Action = "install", .Version = version, .Checksum = sum}, "DEV");
      } else {
        agent_.reset();  // kills the process, as the stop of the service does
        agent = &MakeAgent(version, sum);
      }
      (void)logs_.Take();
      auto st = agent->PerformAction({}, kOptions);

      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), StartsWith(c.error));
      EXPECT_EQ(agent->State(), state::State::kError);
      EXPECT_EQ(agent->ForgeConfigRequest()["status"], -1);
      // The installed version runs, from its folder as it was.
      EXPECT_TRUE(testing::WaitFor(
          [&] { return last_started() == "1.0.0 " + std::to_string(agent->GetPID()); },
          std::chrono::seconds(3)))
          << last_started();
      EXPECT_TRUE(agent->ForgeConfigRequest()["running"].get<bool>());
      EXPECT_EQ(agent->StatusRecord().version, "1.0.0");
      if (old_running && !c.swapped_back) {
        EXPECT_EQ(agent->GetPID(), old_pid);
      }
      EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "1.0.0");
      EXPECT_EQ(ReadFile(Folder() / "agent-data.db"), "old");
      EXPECT_EQ(ReadFile(Folder() / "software.agent_secret_key"), "agent-secret-0001");
      EXPECT_FALSE(fs::exists(Staging()));
      EXPECT_FALSE(fs::exists(Previous()));
      // The old agent is stopped only for the exchange, and the new one's failed start is no crash.
      EXPECT_EQ(logs_.Contains("Killing agent process tree"), old_running && c.swapped_back);
      EXPECT_EQ(
          logs_.Contains("Agent version " + version + " could not start; restored version 1.0.0: "),
          c.swapped_back);
      EXPECT_EQ(agent->GetCrashCount(), 0);
      EXPECT_FALSE(agent->NeedsRestart());
      agent_.reset();
    }
  }
}

// An installed agent whose version file cannot be read is still the last working copy: a new
// version that cannot start is swapped back, and the installed agent runs again from its folder.
TEST_F(InstallTest, InstalledAgentWithAnUnreadableVersionFileIsKeptUntilTheNewOneRuns) {
  const std::string v1 = testing::ScriptPackage(NotingAgent("1.0.0"));
  const std::string v2 = testing::ScriptPackage(
      "echo \"2.0.0 $$\" >> \"$TAVIK_SUPERVISOR_HOME/started.txt\"\nexit 3\n");
  Serve("DEV", "1.0.0", v1);
  Serve("DEV", "2.0.0", v2);
  Agent& agent = MakeAgent("1.0.0", testing::Sha256Hex(v1));
  ASSERT_TRUE(agent.Install({}, kOptions));
  fs::remove(Folder() / "current_version.txt");
  fs::create_directories(Folder() / "current_version.txt");

  agent.Update({.Action = "install", .Version = "2.0.0", .Checksum = testing::Sha256Hex(v2)},
               "DEV");
  auto st = agent.PerformAction({}, kOptions);

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr("the agent ended within 1s of its start (exit code 3)"));
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        std::string lines = ReadFile(home_.path() / "started.txt");
        return lines.ends_with("1.0.0 " + std::to_string(agent.GetPID()) + "\n");
      },
      std::chrono::seconds(3)))
      << ReadFile(home_.path() / "started.txt");
  EXPECT_TRUE(fs::is_directory(Folder() / "current_version.txt"));
  EXPECT_FALSE(fs::exists(Staging()));
}

// After a failed version change the state says Error while the installed agent runs: "stop" and
// "uninstall" still end the process, "uninstall" before the folder goes.
TEST_F(InstallTest, StopAndUninstallEndTheAgentAFailedChangeLeftRunning) {
  const std::string v1 = testing::ScriptPackage(kRecordingAgent);
  Serve("DEV", "1.0.0", v1);
  for (const std::string action : {"stop", "uninstall"}) {
    SCOPED_TRACE(action);
    Agent& agent = MakeAgent("1.0.0", testing::Sha256Hex(v1));
    ASSERT_TRUE(agent.Install({}, kOptions));
    agent.Update({.Action = "install", .Version = "9.9.9", .Checksum = std::string(64, '0')},
                 "DEV");
    ASSERT_FALSE(agent.PerformAction({}, kOptions));
    const int pid = agent.GetPID();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(agent.State(), state::State::kError);

    agent.Update({.Action = action, .Version = "9.9.9"}, "DEV");
    ASSERT_TRUE(agent.PerformAction({}, kOptions));
    EXPECT_TRUE(testing::GoneOrZombie(pid));
    EXPECT_EQ(agent.GetPID(), 0);
    EXPECT_FALSE(agent.ForgeConfigRequest()["running"].get<bool>());
    EXPECT_EQ(fs::exists(Folder()), action == "stop");
    agent_.reset();
  }
}

// The replaced installation stays beside the new one until the new agent has run through its
// start check (on the injected clock); then it goes.
TEST_F(InstallTest, ReplacedFolderWaitsForTheNewAgentsStartCheck) {
  base::FakeClock clock;
  tavik::testing::TestContext ctx{{.home = home_.path().string(),
                                   .clock = &clock,
                                   .http = &http_,
                                   .list_processes = testing::NoProcesses()}};
  const std::string v1 = testing::ScriptPackage(NotingAgent("1.0.0"));
  const std::string v2 = testing::ScriptPackage(NotingAgent("2.0.0"));
  Serve("DEV", "1.0.0", v1);
  Serve("DEV", "2.0.0", v2);
  agent_ = NewApp("1001", "1.0.0", "agent-secret-0001", "install", "DEV", nullptr, ctx);
  agent_->Update({.Action = "install", .Version = "1.0.0", .Checksum = testing::Sha256Hex(v1)},
                 "DEV");
  ASSERT_TRUE(agent_->Install({}, kOptions));

  agent_->Update({.Action = "install", .Version = "2.0.0", .Checksum = testing::Sha256Hex(v2)},
                 "DEV");
  base::Status result;
  std::thread change([&] { result = agent_->Install({}, kOptions); });
  EXPECT_TRUE(testing::WaitFor(
      [&] { return ReadFile(home_.path() / "started.txt").find("2.0.0 ") != std::string::npos; }));
  EXPECT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(ReadFile(Staging() / "current_version.txt"), "1.0.0");
  clock.Advance(kStartCheck - std::chrono::milliseconds(1));
  EXPECT_TRUE(fs::exists(Staging() / "current_version.txt"));
  clock.Advance(std::chrono::milliseconds(1));
  change.join();

  ASSERT_TRUE(result);
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "2.0.0");
  EXPECT_EQ(agent_->State(), state::State::kRunning);
  EXPECT_EQ(agent_->StatusRecord().version, "2.0.0");
  agent_.reset();
}

// A service stop during the new version's start check: the new version has not been tried, so the
// replaced one, the last working copy, goes back into the agent folder (the untried one is the
// leftover), and the next start of the service runs it without a download.
TEST_F(InstallTest, StopDuringTheStartCheckKeepsTheReplacedVersion) {
  base::FakeClock clock;
  tavik::testing::TestContext ctx{{.home = home_.path().string(),
                                   .clock = &clock,
                                   .http = &http_,
                                   .list_processes = testing::NoProcesses()}};
  const std::string v1 = testing::ScriptPackage(NotingAgent("1.0.0"));
  const std::string v2 = testing::ScriptPackage(NotingAgent("2.0.0"));
  Serve("DEV", "1.0.0", v1);
  Serve("DEV", "2.0.0", v2);
  agent_ = NewApp("1001", "1.0.0", "agent-secret-0001", "install", "DEV", nullptr, ctx);
  agent_->Update({.Action = "install", .Version = "1.0.0", .Checksum = testing::Sha256Hex(v1)},
                 "DEV");
  ASSERT_TRUE(agent_->Install({}, kOptions));
  WriteFile(Folder() / "agent-data.db", "old");

  agent_->Update({.Action = "install", .Version = "2.0.0", .Checksum = testing::Sha256Hex(v2)},
                 "DEV");
  std::stop_source service;
  base::Status result;
  std::thread change([&] { result = agent_->Install(service.get_token(), kOptions); });
  ASSERT_TRUE(testing::WaitFor(
      [&] { return ReadFile(home_.path() / "started.txt").find("2.0.0 ") != std::string::npos; }));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  service.request_stop();
  agent_->Stop({}, false);  // the service's own stop of the applications
  change.join();

  ASSERT_FALSE(result);
  // (A wrong version here would make the start below a version change on a clock that stands.)
  ASSERT_EQ(ReadFile(Folder() / "current_version.txt"), "1.0.0");
  EXPECT_EQ(ReadFile(Folder() / "agent-data.db"), "old");
  EXPECT_FALSE(agent_->ProcessRunning());
  const std::size_t downloads = Downloads().size();
  agent_.reset();

  // The next start of the service, still told 1.0.0.
  agent_ = NewApp("1001", "1.0.0", "agent-secret-0001", "install", "DEV", nullptr, ctx);
  agent_->Update({.Action = "install", .Version = "1.0.0", .Checksum = testing::Sha256Hex(v1)},
                 "DEV");
  ASSERT_TRUE(agent_->Install({}, kOptions));
  EXPECT_EQ(Downloads().size(), downloads);
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "1.0.0");
  EXPECT_EQ(ReadFile(Folder() / "agent-data.db"), "old");
  EXPECT_FALSE(fs::exists(Staging()));
  agent_.reset();
}

long Count(const std::vector<std::string>& lines, const std::string& text) {
  return std::ranges::count_if(
      lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A bad instruction (a checksum that does not match, a version that cannot start) is tried three
// times; then it is held: nothing downloaded, the installed agent neither stopped nor swapped and
// still running, the poll not failed, the state Error; after 1 h it is tried once more, and held
// 2 h. The hold survives the stored record's round trip (a restart), and a changed instruction
// ends it.
TEST_F(InstallTest, FailingInstructionIsHeldNotHammered) {
  base::FakeClock clock;
  tavik::testing::TestContext ctx{{.home = home_.path().string(),
                                   .clock = &clock,
                                   .http = &http_,
                                   .list_processes = testing::NoProcesses()}};
  const std::string v1 = testing::ScriptPackage(NotingAgent("1.0.0"));
  const std::string broken = testing::ScriptPackage("exit 3\n");
  Serve("DEV", "1.0.0", v1);
  struct Case {
    std::string name;
    std::string version;
    std::string checksum;
    int bounces;  // stops of the installed agent per try
  } cases[] = {
      {"checksum differs", "2.0.0", std::string(64, 'a'), 0},
      {"cannot start", "3.0.0", testing::Sha256Hex(broken), 1},
  };
  Serve("DEV", "3.0.0", broken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / "apps");
    agent_ = NewApp("1001", "1.0.0", "agent-secret-0001", "install", "DEV", nullptr, ctx);
    agent_->Update(
        {.Action = "install", .Version = "1.0.0", .Checksum = testing::Sha256Hex(v1)}, "DEV");
    ASSERT_TRUE(agent_->PerformAction({}, kOptions));
    const int old_pid = agent_->GetPID();
    agent_->Update({.Action = "install", .Version = c.version, .Checksum = c.checksum}, "DEV");
    const std::size_t start = Downloads().size();
    (void)logs_.Take();

    for (int i = 0; i < 3; ++i) EXPECT_FALSE(agent_->PerformAction({}, kOptions)) << i;
    EXPECT_EQ(Downloads().size() - start, 3u);
    const int pid = agent_->GetPID();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Count(logs_.Lines(), "Killing agent process tree"), 3 * c.bounces);
    EXPECT_TRUE(logs_.Contains("failed 3 times in a row; held, not tried again before "));

    // Held: polls succeed and do nothing.
    for (int i = 0; i < 5; ++i) {
      clock.Advance(std::chrono::minutes(5));
      EXPECT_TRUE(agent_->PerformAction({}, kOptions));
    }
    EXPECT_EQ(Downloads().size() - start, 3u);
    EXPECT_EQ(agent_->GetPID(), pid);
    EXPECT_EQ(agent_->State(), state::State::kError);
    EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "1.0.0");
    EXPECT_EQ(Count(logs_.Lines(), "Killing agent process tree"), 3 * c.bounces);
    if (c.bounces == 0) {
      EXPECT_EQ(pid, old_pid);
    }
    InstructionHold hold = agent_->Hold();
    EXPECT_EQ(hold.failures, 3);
    EXPECT_EQ(hold.instruction.version, c.version);

    // Kept in the record: a restart keeps holding.
    auto record = agent_->MarshalJSON();
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->contains("hold"));
    agent_.reset();
    agent_ = std::make_shared<Agent>(ctx);
    ASSERT_TRUE(agent_->UnmarshalJSON(*record));
    EXPECT_EQ(agent_->Hold(), hold);
    EXPECT_TRUE(agent_->PerformAction({}, kOptions));
    EXPECT_EQ(Downloads().size() - start, 3u);
    EXPECT_TRUE(agent_->ProcessRunning()) << "the held poll starts the installed agent";

    // An hour after the third failure: one more try, then 2 h.
    clock.Advance(std::chrono::minutes(35));
    EXPECT_FALSE(agent_->PerformAction({}, kOptions));
    EXPECT_EQ(Downloads().size() - start, 4u);
    clock.Advance(std::chrono::hours(2) - std::chrono::seconds(1));
    EXPECT_TRUE(agent_->PerformAction({}, kOptions));
    EXPECT_EQ(Downloads().size() - start, 4u);

    // A new instruction ends the hold at once.
    agent_->Update({.Action = "install", .Version = "1.0.0", .Checksum = testing::Sha256Hex(v1)},
                   "DEV");
    EXPECT_TRUE(agent_->PerformAction({}, kOptions));
    EXPECT_TRUE(agent_->Hold().Empty());
    EXPECT_FALSE(agent_->MarshalJSON()->contains("hold"));
    EXPECT_TRUE(logs_.Contains("ended: the instruction changed"));
    agent_.reset();
  }
}

// At the service's start the stored instruction alone decides whether the installed agent runs
// before the backend answers: "install" with a complete installation (an interrupted version
// change recovered first); a stop or removal asked for, or no installation, keeps it down.
TEST_F(InstallTest, StoredInstructionDecidesWhetherTheAgentRunsWithoutAnAnswer) {
  const std::string v1 = testing::ScriptPackage(kRecordingAgent);
  Serve("DEV", "1.0.0", v1);
  struct Case {
    std::string name;
    std::string action;
    std::function<void()> leave;  // from a complete 1.0.0 folder
    bool runs;
  } cases[] = {
      {"install", "install", [] {}, true},
      {"stop asked for", "stop", [] {}, false},
      {"removal asked for", "uninstall", [] {}, false},
      {"no action", "", [] {}, false},
      {"nothing installed", "install", [&] { fs::remove_all(Folder()); }, false},
      {"between the two renames of a version change", "install",
       [&] { fs::rename(Folder(), Previous()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / "apps");
    ASSERT_TRUE(MakeAgent("1.0.0", testing::Sha256Hex(v1)).Install({}, kOptions));
    agent_.reset();
    c.leave();

    agent_ = NewApp("1001", "2.0.0", "agent-secret-0001", c.action, "DEV", nullptr, ctx_);
    EXPECT_EQ(agent_->RunsWithoutAnswer(), c.runs);
    if (c.runs) {
      EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "1.0.0");
    }
    EXPECT_FALSE(fs::exists(Previous()));
    agent_.reset();
  }
}

// Whatever instant a version change was interrupted at, the next Install finds a complete agent
// folder or starts over; leftovers beside the folder go.
TEST_F(InstallTest, InterruptedVersionChangesAreRecovered) {
  std::string v1 = testing::ScriptPackage(kRecordingAgent);
  Serve("DEV", "1.0.0", v1);
  struct Case {
    std::string name;
    std::function<void(const fs::path& installed)> leave;  // from a complete 1.0.0 folder
    std::size_t downloads;  // needed afterwards
  } cases[] = {
      {"staging incomplete",
       [&](const fs::path&) { WriteFile(Staging() / "tavik-agent", "partial"); }, 0},
      {"between the two renames",
       [&](const fs::path& installed) { fs::rename(installed, Previous()); }, 0},
      {"after the two renames",
       [&](const fs::path&) { WriteFile(Previous() / "tavik-agent", "old"); }, 0},
      {"version file missing",
       [&](const fs::path& installed) { fs::remove(installed / "current_version.txt"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent& first = MakeAgent("1.0.0", testing::Sha256Hex(v1));
    ASSERT_TRUE(first.Install({}, kOptions));
    agent_.reset();  // kills the process, as a crash of the supervisor would
    std::size_t before = Downloads().size();
    c.leave(Folder());

    Agent& agent = MakeAgent("1.0.0", testing::Sha256Hex(v1));
    ASSERT_TRUE(agent.Install({}, kOptions));
    EXPECT_EQ(agent.State(), state::State::kRunning);
    EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "1.0.0");
    EXPECT_EQ(Downloads().size() - before, c.downloads);
    EXPECT_FALSE(fs::exists(Previous()));
    EXPECT_FALSE(fs::exists(Staging()));
    agent_.reset();
  }
}

// Bad packages never leave a version file behind and never write outside the agent folder.
TEST_F(InstallTest, BadPackagesFailWithoutClaimingAVersion) {
  std::string good = testing::ScriptPackage(kRecordingAgent);
  std::string outside = (home_.path() / "escaped.txt").string();
  struct Case {
    std::string name;
    std::string package;
    std::string checksum;  // empty: the package's own
    std::string error;
  };
  std::vector<Case> cases = {
      {"checksum differs", good, std::string(64, 'a'),
       "error installing agent: error while installing agent: invalid checksum for agent file, "
       "stopping installation"},
      {"upper-case checksum", good, "",
       "error installing agent: error while installing agent: invalid checksum for agent file, "
       "stopping installation"},
      {"climbs out", testing::ZipBytes({{"tavik-agent", AE_IFREG, 0755, "#!/bin/sh\n"},
                                        {"../../escaped.txt", AE_IFREG, 0644, "x"}}),
       "", "error installing agent: error while installing agent: error extracting agent file: "
           "invalid file path: "},
      {"no executable", testing::ZipBytes({{"README", AE_IFREG, 0644, "nothing to run"}}), "",
       "error installing agent: error while installing agent: invalid agent package: no "
       "tavik-agent in it"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve("DEV", "2.0.0", c.package);
    std::string sum = c.checksum.empty() ? testing::Sha256Hex(c.package) : c.checksum;
    if (c.name == "upper-case checksum") {
      for (auto& ch : sum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    Agent& agent = MakeAgent("2.0.0", sum);
    auto st = agent.PerformAction({}, kOptions);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.error));
    EXPECT_EQ(agent.State(), state::State::kError);
    EXPECT_EQ(agent.GetPID(), 0);
    // Nothing of a failed attempt is left: it was prepared beside the agent folder.
    EXPECT_FALSE(fs::exists(Folder()));
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(Posts().size(), 0u);
  }

  // A folder without a version file (an installation of an earlier version interrupted, or only
  // the credentials file) is replaced, keeping the credentials file.
  WriteFile(Folder() / "README", "leftover");
  WriteFile(Folder() / "software.agent_secret_key", "agent-secret-0001");
  Serve("DEV", "2.0.0", good);
  Agent& agent = MakeAgent("2.0.0", testing::Sha256Hex(good));
  ASSERT_TRUE(agent.PerformAction({}, kOptions));
  EXPECT_TRUE(logs_.Contains("Partial installation cleanup completed successfully"));
  EXPECT_FALSE(fs::exists(Folder() / "README"));
  EXPECT_EQ(ReadFile(Folder() / "software.agent_secret_key"), "agent-secret-0001");
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_EQ(agent.State(), state::State::kRunning);
}

// An absolute entry name is placed inside the agent folder, never at its absolute path.
TEST_F(InstallTest, AbsoluteEntriesStayInsideTheFolder) {
  std::string target = (home_.path() / "abs-target.txt").string();
  std::string package = testing::ZipBytes({{"tavik-agent", AE_IFREG, 0755, "#!/bin/sh\n" + kRecordingAgent},
                                           {target, AE_IFREG, 0644, "x"}});
  Serve("DEV", "1.0.0", package);
  Agent& agent = MakeAgent("1.0.0", testing::Sha256Hex(package));
  ASSERT_TRUE(agent.Install({}, kOptions));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(Folder() / fs::path(target).relative_path()));
}

TEST_F(InstallTest, LocalOverrideReplacesTheDownloadWithoutChecksum) {
  WriteFile(home_.path() / "agent-override.zip", testing::ScriptPackage(kRecordingAgent));
  Agent& agent = MakeAgent("3.0.0", "not-a-checksum");
  ASSERT_TRUE(agent.Install({}, kOptions));
  EXPECT_TRUE(Downloads().empty());
  EXPECT_TRUE(logs_.Contains("Skipping checksum validation for local override file"));
  EXPECT_TRUE(fs::exists(home_.path() / "agent-override.zip"));
  EXPECT_FALSE(fs::exists(Folder() / "TavikAgent.zip"));
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "3.0.0");
}

TEST_F(InstallTest, EmptyEnvironmentLeavesAnEmptyPathSegment) {
  std::string package = testing::ScriptPackage(kRecordingAgent);
  Serve("", "1.0.0", package);
  Agent& agent = MakeAgent("1.0.0", testing::Sha256Hex(package), "");
  ASSERT_TRUE(agent.Install({}, kOptions));
  ASSERT_EQ(Downloads().size(), 1u);
  EXPECT_THAT(Downloads()[0], StartsWith("/download/agentv2//" + getOS() + "/"));
}

// An unreadable version file counts as "unknown": an installed version that differs.
TEST_F(InstallTest, UnreadableVersionFileCountsAsAnotherVersion) {
  fs::create_directories(Folder() / "current_version.txt");
  WriteFile(Folder() / "stale.bin", "x");
  std::string package = testing::ScriptPackage(kRecordingAgent);
  Serve("DEV", "1.0.0", package);
  Agent& agent = MakeAgent("1.0.0", testing::Sha256Hex(package));
  ASSERT_TRUE(agent.Install({}, kOptions));
  EXPECT_TRUE(logs_.Contains("Error while reading version file: "));
  EXPECT_FALSE(fs::exists(Folder() / "stale.bin"));
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "1.0.0");
}

TEST_F(InstallTest, FailedAssociationIsOnlyLogged) {
  association_ = Respond(201, "{\"detail\":\"created\"}");
  std::string package = testing::ScriptPackage(kRecordingAgent);
  Serve("DEV", "1.0.0", package);
  Agent& agent = MakeAgent("1.0.0", testing::Sha256Hex(package), "DEV");
  ASSERT_TRUE(agent.Install({}, kOptions));
  EXPECT_EQ(agent.State(), state::State::kRunning);
  EXPECT_TRUE(logs_.Contains(
      "Error while associating agent 1001 to supervisor 42: failed to associate supervisor to "
      "agent: 201 Created. Body: {\"detail\":\"created\"}"));
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0].version_header, "1.6.6");
}

TEST_F(InstallTest, MissingPackageFailsTheDownload) {
  Agent& agent = MakeAgent("9.9.9", std::string(64, '0'));
  auto st = agent.Install({}, kOptions);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("error while installing agent: error downloading file: error downloading "
                         "file at URL "));
  EXPECT_EQ(agent.State(), state::State::kError);
}

}  // namespace
}  // namespace tavik::apps::agent
