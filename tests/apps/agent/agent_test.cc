// The agent's stored record, text form, instructions and actions that need no process.
#include "apps/agent/agent.h"

#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_test_util.h"
#include "apps/convert.h"
#include "settings/settings.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tavik::apps::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tavik::testing::LogCapture;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

class AgentTest : public ::testing::Test {
 protected:
  // Builds an agent with id "77" and environment "DEV"; each test can vary the version and the
  // action.
  std::shared_ptr<Agent> Make(std::string version = "1.2.3", std::string action = "") {
    return NewApp("77", std::move(version), "s3cret-key-12345", std::move(action), "DEV", nullptr,
                  ctx_);
  }

  TempDir home_;
  testing::InstantClock clock_;
  // The InstantClock starts at 1700000000 s, which is why new records carry that last_update_ts.
  tavik::testing::TestContext ctx_{{.home = home_.path().string(), .clock = &clock_, .real_http = true}};
  LogCapture logs_;
};

TEST_F(AgentTest, StoredRecordHasFixedMemberOrderAndOmitsEmptyEnvVars) {
  auto agent = Make();
  // Members are written in a fixed order, not sorted, and env_vars is left out entirely while it
  // is empty.
  EXPECT_EQ(agent->MarshalJSON()->dump(),
            R"({"id":"77","name":"agent","env":"DEV","version":"1.2.3","action":"",)"
            R"("last_update_ts":1700000000,"first_install_ts":0,"checksum":"",)"
            R"("secret_key":"s3cret-key-12345"})");

  // Update replaces version, action and checksum, and takes the environment name from its second
  // argument. The now non-empty env_vars is written last.
  agent->Update({.Action = "install", .Version = "2.0.0", .Checksum = "abc",
                 .EnvVars = {{"TAVIK_PRIVATE_IPV4", "10.0.0.5"}}},
                "PROD");
  EXPECT_EQ(agent->MarshalJSON()->dump(),
            R"({"id":"77","name":"agent","env":"PROD","version":"2.0.0","action":"install",)"
            R"("last_update_ts":1700000000,"first_install_ts":0,"checksum":"abc",)"
            R"("secret_key":"s3cret-key-12345","env_vars":{"TAVIK_PRIVATE_IPV4":"10.0.0.5"}})");
}

// A reload decodes onto the live object: present members replace, absent ones stay, maps merge,
// a member of the wrong type changes nothing, and the live state is never touched.
TEST_F(AgentTest, ReloadDecodesOntoTheLiveObject) {
  auto agent = Make();
  agent->SetState(state::State::kRunning);
  ASSERT_TRUE(agent->UnmarshalJSON(nlohmann::json::parse(
      R"({"env_vars":{"TAVIK_PRIVATE_IPV4":"1.1.1.1","OTHER":"x"}})")));

  AppMap live = {{"agent", agent}};
  RawApps raw = {{"agent", nlohmann::json::parse(
                               R"({"version":"9.9.9","first_install_ts":5,"unknown":[1],
                                   "env_vars":{"TAVIK_PRIVATE_IPV4":"2.2.2.2"}})")}};
  // Convert decodes onto the agent already in the live map instead of making a new one, so the
  // stored pointer is unchanged.
  ASSERT_TRUE(Convert(live, raw, {{"agent", Kind(ctx_)}}));
  EXPECT_EQ(live.at("agent"), agent);
  EXPECT_EQ(agent->GetVersion(), "9.9.9");
  EXPECT_EQ(agent->GetSecretKey(), "s3cret-key-12345");
  EXPECT_EQ(agent->GetEnvVars(),
            (std::map<std::string, std::string>{{"OTHER", "x"}, {"TAVIK_PRIVATE_IPV4", "2.2.2.2"}}));
  EXPECT_EQ(agent->State(), state::State::kRunning);

  auto bad = agent->UnmarshalJSON(nlohmann::json::parse(R"({"version":"1.0.0","id":7})"));
  ASSERT_FALSE(bad);
  // The error text names the JSON kind that was found, the member and the expected type.
  EXPECT_EQ(bad.error().Message(), R"(json: cannot unmarshal number into member "id" of type string)");
  EXPECT_EQ(agent->GetVersion(), "9.9.9");
  // A timestamp given as a string fails too.
  EXPECT_FALSE(agent->UnmarshalJSON(nlohmann::json::parse(R"({"last_update_ts":"1"})")));
}

TEST_F(AgentTest, ConvertMakesAnIdleAgentFromAStoredRecord) {
  AppMap live;
  RawApps raw = {{"agent", nlohmann::json::parse(R"({"id":"5","name":"agent","version":"1.0.0"})")}};
  // With no live entry, Convert creates a fresh Agent from the record, which starts Idle with no
  // process.
  ASSERT_TRUE(Convert(live, raw, {{"agent", Kind(ctx_)}}));
  auto* agent = dynamic_cast<Agent*>(live.at("agent").get());
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->GetID(), "5");
  EXPECT_EQ(agent->State(), state::State::kIdle);
  EXPECT_EQ(agent->GetPID(), 0);
}

TEST_F(AgentTest, StringShowsFieldsInLocalTimeWithoutSecrets) {
  // Pinning TZ and calling tzset fixes the local-time rendering, so a FirstInstallTS of 0 shows as
  // the epoch start.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  auto agent = Make();
  EXPECT_EQ(agent->String(),
            "Agent: {\n\tName: agent\n\tEnv: DEV\n\tVersion: 1.2.3\n\tState: Idle\n\tAction: \n"
            "\tLastUpdateTS: 2023-11-14 22:13:20 +0000 UTC\n"
            "\tFirstInstallTS: 1970-01-01 00:00:00 +0000 UTC\n\tChecksum: \n}");
  EXPECT_TRUE(logs_.Contains("New Agent application created: Agent: {"));
  // The secret key appears neither in String nor anywhere in the creation log.
  EXPECT_THAT(logs_.TakeText(), Not(HasSubstr("s3cret")));
}

TEST_F(AgentTest, UpdateKeepsOnlyAllowedEnvVarsAndLogsOnlyChanges) {
  auto agent = Make();
  auto channel = std::make_shared<base::SignalQueue>(10);
  agent->SetForceUpdateChan(channel);
  api::res::AppConfig cfg{.Action = "install", .Version = "1.3.0", .Checksum = "c",
                          .EnvVars = {{"TAVIK_PRIVATE_IPV4", "10.1.2.3"}, {"PATH", "/evil"}}};

  agent->Update(cfg, "DEV");
  // PATH is dropped and only the allowed key is kept; the log reports how many keys were kept.
  EXPECT_EQ(agent->GetEnvVars(),
            (std::map<std::string, std::string>{{"TAVIK_PRIVATE_IPV4", "10.1.2.3"}}));
  EXPECT_EQ(agent->GetAction(), "install");
  EXPECT_EQ(agent->GetChecksum(), "c");
  EXPECT_TRUE(logs_.Contains("Agent EnvVars changed: 1 keys"));
  logs_.Take();

  // Applying the same configuration again changes nothing and logs nothing.
  agent->Update(cfg, "DEV");
  EXPECT_FALSE(logs_.Contains("Agent EnvVars changed"));

  // Not running: only the record changes; no bounce, no signal.
  agent->Update({.Action = "install", .Version = "1.3.0"}, "DEV");
  // An update without env vars clears them and reports 0 keys.
  EXPECT_TRUE(agent->GetEnvVars().empty());
  EXPECT_TRUE(logs_.Contains("Agent EnvVars changed: 0 keys"));
  EXPECT_FALSE(agent->EnvChanged());
  EXPECT_EQ(channel->Size(), 0u);
}

TEST_F(AgentTest, ActionsThatNeedNoProcessOnlyLog) {
  struct Case {
    std::string action;
    std::string line;
  };
  // Action names are case-sensitive, so "Install" is unknown, and "stop" on an idle agent does
  // nothing. None of these creates the apps folder.
  for (const Case& c : std::vector<Case>{
           {"", "No action to perform"},
           {"Install", "Unknown Action Install"},
           {"reboot", "Unknown Action reboot"},
           {"stop", "Agent already stopped (state=Idle), no action needed"},
       }) {
    SCOPED_TRACE(c.action);
    auto agent = Make("1.0.0", c.action);
    EXPECT_TRUE(agent->PerformAction({}, {"1", "DEV", "1.6.6"}));
    EXPECT_TRUE(logs_.Contains(c.line));
    EXPECT_FALSE(fs::exists(home_.path() / "apps"));
  }
}

TEST_F(AgentTest, ConfigRequestEntryAndForceUpdate) {
  auto agent = Make();
  agent->SetState(state::State::kError);
  // kError maps to status -1, and running is false because no process exists.
  EXPECT_EQ(agent->ForgeConfigRequest(),
            nlohmann::json::parse(R"({"current_version":"1.2.3","status":-1,
                                      "secret_key":"s3cret-key-12345","running":false})"));

  agent->ForceUpdate();
  // With no channel set, ForceUpdate only logs.
  EXPECT_TRUE(logs_.Contains("forceUpdateChan is nil, skipping force update"));
  auto channel = std::make_shared<base::SignalQueue>(1);
  agent->SetForceUpdateChan(channel);
  agent->ForceUpdate();
  EXPECT_EQ(channel->Size(), 1u);
  agent->ForceUpdate();  // full: dropped at once
  EXPECT_TRUE(logs_.Contains("forceUpdateChan blocked, skipping force update"));
}

TEST(AgentDownloadWordsTest, OperatingSystemAndProcessor) {
  // getOS matches the settings' OS name; getArch is checked only on x86_64, where it reports
  // "amd64".
  EXPECT_EQ(getOS(), std::string(settings::OS()));
#if defined(__x86_64__)
  EXPECT_EQ(getArch(), "amd64");
#endif
}

}  // namespace
}  // namespace tavik::apps::agent
