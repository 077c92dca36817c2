// The -status command's gathering: what it reads, and that no key reaches its output in clear.
#include "service/status_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "apps/agent/agent.h"
#include "apps/chromium/chromium.h"
#include "status/incidents.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace tavik::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using testing::WriteFile;

constexpr char kDeploymentKey[] = "Dsecret-deployment-key-0123456789";
constexpr char kAgentKey[] = "agent-secret-key-abcdefghij";

class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.SetSupervisorID("42");
    state_.SetEnv("DEV");
    state_.SetDeploymentKey(kDeploymentKey);
    state_.SkipVersion("1.6.9");
    auto agent = apps::agent::NewApp("1001", "1.1.0", kAgentKey, "install", "DEV", nullptr,
                                     ctx_);
    state_.AddApp(agent);
    state_.AddApp(apps::chromium::NewApp("120.0.1", "install", "DEV", nullptr, ctx_));
    WriteFile(home_.path() / "apps/agent/current_version.txt", "1.0.0\n");
    fs::create_directories(home_.path() / "1.6.5");
    fs::create_symlink(home_.path() / "1.6.5/TavikSupervisorService",
                       home_.path() / "TavikSupervisorService");
    status::StatusDocument doc;
    doc.pid = 4242;
    doc.version = "1.6.5";
    doc.agent = status::AgentRecord{.version = "1.0.0", .state = "Running", .pid = 77};
    WriteFile(home_.path() / "status.json", status::ToJSON(doc).dump());
    status::Incident incident;
    incident.agent_version = "1.0.0";
    ASSERT_TRUE(status::WriteIncident((home_.path() / "apps/agent/incidents").string(), incident));
  }

  StatusInputs Inputs() {
    StatusInputs in;
    in.home = home_.path().string();
    in.state = &state_;
    in.service_view = [this]() -> base::Result<platform::ServiceView> {
      if (!view_) return base::Fail(base::Errorf("systemctl: not found"));
      return *view_;
    };
    in.manager_name = "linux-systemd";
    in.now = std::chrono::system_clock::now();
    return in;
  }

  TempDir home_;
  testing::TestContext ctx_{{.home = home_.path().string(), .real_clock = true, .real_http = true}};
  state::InternalState state_;
  std::optional<platform::ServiceView> view_ =
      platform::ServiceView{platform::ServiceStatus::kRunning, 4242};
};

TEST_F(StatusCommandTest, GathersEveryPartAndMasksTheKeys) {
  status::Report r = GatherReport(Inputs());
  EXPECT_EQ(r.service_state, "running");
  EXPECT_EQ(r.service_pid, 4242);
  EXPECT_EQ(r.link_version, "1.6.5");
  EXPECT_EQ(r.supervisor_id, "42");
  EXPECT_EQ(r.deployment_key_masked, std::string(28, '*') + "56789");
  EXPECT_EQ(r.agent_key_masked, std::string(22, '*') + "fghij");
  EXPECT_EQ(r.agent_installed_version, "1.0.0");
  EXPECT_EQ(r.agent_instructed_version, "1.1.0");
  EXPECT_EQ(r.browser_version, "120.0.1");
  EXPECT_EQ(r.skipped_versions.count("1.6.9"), 1u);
  ASSERT_TRUE(r.document);
  EXPECT_EQ(r.document->agent->pid, 77);
  ASSERT_TRUE(r.latest_incident);
  EXPECT_EQ(r.latest_incident->agent_version, "1.0.0");

  for (bool json : {false, true}) {
    std::ostringstream out;
    EXPECT_EQ(PrintStatus(Inputs(), json, out), 0);
    EXPECT_THAT(out.str(), Not(HasSubstr("secret-deployment")));
    EXPECT_THAT(out.str(), Not(HasSubstr("secret-key")));
    EXPECT_THAT(out.str(), HasSubstr("56789"));
  }
}

TEST_F(StatusCommandTest, AServiceThatDoesNotRunEndsWithStatusOne) {
  struct Case {
    std::optional<platform::ServiceView> view;
    std::string state;
  } cases[] = {
      {platform::ServiceView{platform::ServiceStatus::kStopped, 0}, "stopped"},
      {platform::ServiceView{platform::ServiceStatus::kNotInstalled, 0}, "not installed"},
      {std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    view_ = c.view;
    std::ostringstream out;
    EXPECT_EQ(PrintStatus(Inputs(), false, out), 1);
    EXPECT_THAT(out.str(), HasSubstr("Service:      " + c.state));
  }
  EXPECT_EQ(GatherReport(Inputs()).service_error, "systemctl: not found");

  // Without a status file or a readable one.
  fs::remove(home_.path() / "status.json");
  EXPECT_THAT(GatherReport(Inputs()).document_error, HasSubstr("no status file"));
  WriteFile(home_.path() / "status.json", "{");
  EXPECT_THAT(GatherReport(Inputs()).document_error, HasSubstr("invalid status document"));
}

// The proxy the installed unit gives the service, for the API and the downloads, masked; the
// variables that are not proxy variables are not shown.
TEST_F(StatusCommandTest, ShowsTheProxyTheServiceUsesMasked) {
  StatusInputs in = Inputs();
  in.api_url = "https://api.tavik.test/api/v1";
  in.download_url = "https://downloads.tavik.test";
  std::optional<platform::ServiceEnvironment> env =
      platform::ServiceEnvironment{{"TAVIK_ENV", "DEV"},
                                   {"https_proxy", "http://other:1"},
                                   {"HTTPS_PROXY", "http://carol:hunter2@proxy.corp:3128"},
                                   {"NO_PROXY", "downloads.tavik.test"}};
  in.service_environment = [&env] { return base::Result<decltype(env)>(env); };
  std::ostringstream text, json;
  EXPECT_EQ(PrintStatus(in, false, text), 0);
  EXPECT_THAT(
      text.str(),
      HasSubstr("Proxy:        API via http://****:****@proxy.corp:3128 (HTTPS_PROXY)\n"
                "              downloads direct (NO_PROXY: downloads.tavik.test)\n"
                "              from the unit: HTTPS_PROXY=http://****:****@proxy.corp:3128, "
                "https_proxy=http://other:1, NO_PROXY=downloads.tavik.test\n"));
  EXPECT_EQ(PrintStatus(in, true, json), 0);
  auto doc = nlohmann::json::parse(json.str());
  EXPECT_EQ(doc["proxy"]["api"]["proxy"], "http://****:****@proxy.corp:3128");
  EXPECT_EQ(doc["proxy"]["download"]["proxy"], nullptr);
  EXPECT_EQ(doc["proxy"]["variables"].size(), 3u);
  for (const std::string& out : {text.str(), json.str()}) {
    EXPECT_THAT(out, Not(HasSubstr("hunter2")));
    EXPECT_THAT(out, Not(HasSubstr("carol")));
    EXPECT_THAT(out, Not(HasSubstr("TAVIK_ENV")));
  }

  env = platform::ServiceEnvironment{};
  std::ostringstream none;
  (void)PrintStatus(in, false, none);
  EXPECT_THAT(none.str(),
              HasSubstr("Proxy:        API direct (no HTTPS_PROXY or https_proxy)\n"
                        "              downloads direct (no HTTPS_PROXY or https_proxy)\n"
                        "              the unit sets no proxy variable\n"));
  env = std::nullopt;
  EXPECT_FALSE(GatherReport(in).proxy.has_value());
}

// A running service goes by its process's environment, whatever its unit says (systemd's
// DefaultEnvironment=, drop-ins elsewhere, values it dropped); the unit is the guess only when the
// process cannot be read or nothing runs, and a supervisor outside the service manager counts too.
TEST_F(StatusCommandTest, ARunningServiceShowsItsProcesssOwnProxy) {
  StatusInputs in = Inputs();
  in.api_url = "https://api.tavik.test/api/v1";
  in.download_url = "https://downloads.tavik.test";
  std::optional<platform::ServiceEnvironment> unit =
      platform::ServiceEnvironment{{"HTTPS_PROXY", "http://unit-proxy:3128"}};
  in.service_environment = [&unit] { return base::Result<decltype(unit)>(unit); };
  std::vector<int> read;
  bool readable = true;
  in.process_environment = [&](int pid) -> base::Result<platform::ServiceEnvironment> {
    read.push_back(pid);
    if (!readable) return base::Fail(base::Errorf("read /proc/{}/environ: permission denied", pid));
    return platform::ServiceEnvironment{{"PATH", "/usr/bin"},
                                        {"HTTPS_PROXY", "http://dave:s3cret@real-proxy:8080"}};
  };
  std::optional<int> unmanaged;
  in.unmanaged_supervisor = [&] { return unmanaged; };

  view_ = platform::ServiceView{platform::ServiceStatus::kRunning, 4242};
  std::ostringstream text, json;
  (void)PrintStatus(in, false, text);
  EXPECT_THAT(text.str(), HasSubstr("API via http://****:****@real-proxy:8080 (HTTPS_PROXY)\n"));
  EXPECT_THAT(text.str(), HasSubstr("from the running service (PID 4242): "
                                    "HTTPS_PROXY=http://****:****@real-proxy:8080\n"));
  (void)PrintStatus(in, true, json);
  auto doc = nlohmann::json::parse(json.str());
  EXPECT_EQ(doc["proxy"]["source"], "process");
  EXPECT_EQ(doc["proxy"]["pid"], 4242);
  EXPECT_THAT(text.str() + json.str(), Not(HasSubstr("s3cret")));

  readable = false;
  auto r = GatherReport(in);
  ASSERT_TRUE(r.proxy.has_value());
  EXPECT_EQ(r.proxy->pid, 0);
  EXPECT_EQ(r.proxy->api.text, "via http://unit-proxy:3128 (HTTPS_PROXY)");
  EXPECT_THAT(r.proxy->source, HasSubstr("permission denied"));

  // Stopped: the unit; a supervisor holding the lock outside systemd: its own environment.
  readable = true;
  view_ = platform::ServiceView{platform::ServiceStatus::kStopped, 0};
  read.clear();
  EXPECT_EQ(GatherReport(in).proxy->api.text, "via http://unit-proxy:3128 (HTTPS_PROXY)");
  EXPECT_TRUE(read.empty());
  unmanaged = 777;
  r = GatherReport(in);
  EXPECT_EQ(r.proxy->pid, 777);
  EXPECT_EQ(r.proxy->api.text, "via http://****:****@real-proxy:8080 (HTTPS_PROXY)");
  EXPECT_THAT(r.proxy->source, HasSubstr("outside the service manager (PID 777)"));
}

// Hand-edited or corrupted files may hold moments a SysTime (nanoseconds since 1970) cannot: the
// report says which file and why, and overflows nothing (the sanitizer build checks that).
TEST_F(StatusCommandTest, TimesOutsideTheClocksYearsReadAsClearErrors) {
  struct Case {
    std::string document;
    std::string error;
  } cases[] = {
      {R"({"format":1,"written_at":"2300-01-01T00:00:00.000Z"})",
       "invalid status document: written_at: invalid time '2300-01-01T00:00:00.000Z': outside the "
       "years 1678 to 2261"},
      {R"({"poll":{"time":"2024-05-01T10:00:00Z","next_due":"9999-12-31T23:59:59.999Z"}})",
       "invalid status document: next_due: invalid time '9999-12-31T23:59:59.999Z': outside the "
       "years 1678 to 2261"},
      {R"({"agent":{"crashes":[{"time":"0001-01-01T00:00:00Z","exit_code":1}]}})",
       "invalid status document: time: invalid time '0001-01-01T00:00:00Z': outside the years "
       "1678 to 2261"},
      {R"({"poll":{"interval_seconds":99999999999}})",
       "invalid status document: interval_seconds: 99999999999 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    WriteFile(home_.path() / "status.json", c.document);
    EXPECT_EQ(GatherReport(Inputs()).document_error, c.error);
  }

  // The earliest and latest moments of those years still read.
  WriteFile(home_.path() / "status.json",
            R"({"written_at":"1678-01-01T00:00:00Z","poll":{"time":"2261-12-31T23:59:59.999Z"}})");
  status::Report r = GatherReport(Inputs());
  ASSERT_TRUE(r.document) << r.document_error;

  // An incident record past 2262, and skipped versions in the state file at the year 1 (a null
  // moment) and 9999.
  fs::path incidents = home_.path() / "apps/agent/incidents";
  fs::remove_all(incidents);
  WriteFile(incidents / "crash-loop-22620101T000000.000Z-000.json",
            R"({"kind":"crash_loop","time":"2262-01-01T00:00:00.000Z","agent_version":"1.0.0"})");
  ASSERT_TRUE(state_.UnmarshalJSON(
      R"({"skipped_versions":{"1.6.9":null,"1.7.0":"9999-12-31T23:59:59Z","1.7.1":"2024-05-01T10:00:00Z"}})"));
  r = GatherReport(Inputs());
  ASSERT_TRUE(r.latest_incident);
  EXPECT_EQ(r.latest_incident->error,
            "time: invalid time '2262-01-01T00:00:00.000Z': outside the years 1678 to 2261");
  EXPECT_EQ(r.skipped_versions["1.6.9"], std::nullopt);
  EXPECT_EQ(r.skipped_versions["1.7.0"], std::nullopt);
  EXPECT_TRUE(r.skipped_versions["1.7.1"].has_value());

  std::ostringstream text;
  EXPECT_EQ(PrintStatus(Inputs(), false, text), 0);
  EXPECT_THAT(text.str(), HasSubstr("latest incident: unreadable: time: invalid time "
                                    "'2262-01-01T00:00:00.000Z': outside the years 1678 to 2261"));
  EXPECT_THAT(text.str(), HasSubstr("skipped 1.7.0 at a time outside the years 1678 to 2261"));
  // 1678 and 2261 are further apart from now than a nanosecond count holds.
  EXPECT_THAT(text.str(), HasSubstr("years ago)"));
  std::ostringstream json;
  EXPECT_EQ(PrintStatus(Inputs(), true, json), 0);
  EXPECT_THAT(json.str(), HasSubstr(R"("error": "time: invalid time '2262-01-01T00:00:00.000Z')"));
}

// ---- Held instructions ----------------------------------------------------------------------

// A held instruction shows what it is (the checksum masked), its last error, its tries and its
// next try, in the text and in the JSON; one counted but not held yet says so.
TEST_F(StatusCommandTest, ShowsHeldInstructions) {
  const auto now = std::chrono::system_clock::now();
  const int64_t next = std::chrono::duration_cast<std::chrono::seconds>(
                           (now + std::chrono::hours(2)).time_since_epoch())
                           .count();
  auto agent = state_.GetAppByName("agent");
  ASSERT_TRUE(agent->UnmarshalJSON(nlohmann::json{
      {"hold",
       {{"action", "install"}, {"version", "2.0.0"},
        {"checksum", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"failures", 4}, {"last_error", "invalid checksum for agent file"},
        {"next_try_ts", next}}}}));
  ASSERT_TRUE(state_.GetAppByName("chromium")->UnmarshalJSON(nlohmann::json{
      {"hold", {{"action", "install"}, {"version", "121.0"}, {"failures", 1},
                {"last_error", "failed to install Chrome: apt-get exited 100"}}}}));

  std::ostringstream text;
  EXPECT_EQ(PrintStatus(Inputs(), false, text), 0);
  EXPECT_THAT(text.str(), HasSubstr("Held:         agent install 2.0.0 (checksum " +
                                    std::string(59, '*') +
                                    "aaaaa): 4 failed tries in a row, held until "));
  EXPECT_THAT(text.str(), HasSubstr("(in 1h59m"));
  EXPECT_THAT(text.str(), HasSubstr("  last error: invalid checksum for agent file"));
  EXPECT_THAT(text.str(), HasSubstr("chromium install 121.0: 1 failed tries in a row, not held"));

  std::ostringstream json;
  EXPECT_EQ(PrintStatus(Inputs(), true, json), 0);
  auto j = nlohmann::json::parse(json.str());
  ASSERT_EQ(j["held_instructions"].size(), 2u);
  EXPECT_EQ(j["held_instructions"][0]["application"], "agent");
  EXPECT_EQ(j["held_instructions"][0]["failures"], 4);
  EXPECT_EQ(j["held_instructions"][0]["held"], true);
  EXPECT_TRUE(j["held_instructions"][0]["next_try"].is_string());
  EXPECT_EQ(j["held_instructions"][1]["held"], false);
  EXPECT_TRUE(j["held_instructions"][1]["next_try"].is_null());
}

}  // namespace
}  // namespace tavik::service
