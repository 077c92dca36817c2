#include "cli/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "build_config.h"
#include "testing/fake_http_client.h"
#include "testing/fake_app.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace tavik::cli {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

const std::string kProd(build::kAPIBaseURLProd);
const std::string kDev(build::kAPIBaseURLDev);

api::HTTPResponse Answer(int code, std::string body) {
  return {code, std::to_string(code) + (code == 200 ? " OK" : " Error"), std::move(body)};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class CredentialsTest : public ::testing::Test {
 protected:
  Deps MakeDeps() { return {.context = ctx_}; }
  std::string CredFile() const { return home_.Join("apps/agent/software.agent_secret_key"); }
  std::shared_ptr<apps::agent::Agent> Agent() {
    return std::dynamic_pointer_cast<apps::agent::Agent>(state_.GetAppByName("agent"));
  }
  // Nothing of the command's output is on disk.
  void ExpectNothingWritten() {
    EXPECT_FALSE(std::filesystem::exists(CredFile()));
    EXPECT_FALSE(std::filesystem::exists(home_.Join("db.local")));
    EXPECT_FALSE(std::filesystem::exists(home_.Join("watched_files")));
  }

  ScopedEnv no_base_url_{"TAVIK_API_BASE_URL", std::nullopt};
  ScopedEnv no_secret_key_{"AGENT_SECRET_KEY", std::nullopt};
  ScopedEnv no_env_{"TAVIK_ENV", std::nullopt};
  TempDir home_;
  tavik::testing::FakeHTTPClient http_;
  tavik::testing::TestContext ctx_{
      {.home = home_.path().string(), .http = &http_, .real_clock = true}};
  state::InternalState state_;
};

TEST_F(CredentialsTest, IssuedKeyIsStoredOwnerOnlySavedAndTriggersAPoll) {
  LogCapture logs;
  http_.Route("GET", "/agent/install/42/key/", Answer(200, "\"k3y-from-the-backend\""));

  ASSERT_TRUE(AssociateAgentToSupervisor(state_, "42", MakeDeps()).has_value());

  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, kProd + "/agent/install/42/key/");
  ASSERT_NE(Agent(), nullptr);
  EXPECT_EQ(Agent()->GetID(), "42");
  EXPECT_EQ(Agent()->GetSecretKey(), "k3y-from-the-backend");
  EXPECT_EQ(Agent()->GetVersion(), "unknown");

  EXPECT_EQ(ReadFile(CredFile()), "k3y-from-the-backend");
  EXPECT_EQ(Mode(CredFile()), 0600u);
  EXPECT_EQ(Mode(home_.Join("apps/agent")), 0755u & ~Umask());
  auto saved = nlohmann::json::parse(ReadFile(home_.Join("db.local")));
  EXPECT_EQ(saved["apps"]["agent"]["id"], "42");
  EXPECT_EQ(saved["apps"]["agent"]["secret_key"], "k3y-from-the-backend");
  EXPECT_EQ(ReadFile(home_.Join("watched_files/update.txt")), "force_update");

  EXPECT_TRUE(logs.Contains("Initializing agent credentials"));
  EXPECT_TRUE(logs.Contains("Secret key set successfully."));
  EXPECT_EQ(logs.TakeText().find("k3y-from-the-backend"), std::string::npos);
}

TEST_F(CredentialsTest, KeySourcesInOrder) {
  struct Case {
    const char* name;
    const char* agent_id;
    std::optional<std::string> env_key;
    std::optional<std::string> file;
    std::string want_key;
    std::string want_request;  // the key request's URL, empty for none
    std::string want_log;
  };
  const std::string issued = "issued-key";
  const Case cases[] = {
      {"env var wins over a matching file", "42", "env-key", "42:file-key", "env-key", "",
       "Using secret key from AGENT_SECRET_KEY env var"},
      {"matching file, line end kept", "42", std::nullopt, "42:file-key\n", "file-key\n", "", ""},
      {"bare key as written by this command", "42", std::nullopt, "file-key", issued,
       kProd + "/agent/install/42/key/", "Invalid credentials format"},
      {"two colons", "42", std::nullopt, "42:a:b", issued, kProd + "/agent/install/42/key/",
       "Invalid credentials format"},
      {"other agent's ID", "42", std::nullopt, "41:file-key", issued,
       kProd + "/agent/install/42/key/", "Agent ID in file does not match the current agent ID"},
      {"empty file", "42", std::nullopt, "", issued, kProd + "/agent/install/42/key/",
       "Empty secret key file"},
      {"no file", "42", std::nullopt, std::nullopt, issued, kProd + "/agent/install/42/key/",
       "Secret key file does not exist"},
      {"d prefix selects DEV", "d42", std::nullopt, std::nullopt, issued,
       kDev + "/agent/install/42/key/", ""},
      {"ID that is no plain path segment", "4/../2", std::nullopt, std::nullopt, issued,
       kProd + "/agent/install/4%2F..%2F2/key/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    tavik::testing::FakeHTTPClient http;
    http.Route("GET", "/key/", Answer(200, "\"" + issued + "\""));
    tavik::testing::TestContext ctx(
        {.home = home.path().string(), .http = &http, .real_clock = true});
    state::InternalState st;
    std::optional<ScopedEnv> env_key;
    if (c.env_key) env_key.emplace("AGENT_SECRET_KEY", *c.env_key);
    if (c.file) WriteFile(home.Join("apps/agent/software.agent_secret_key"), *c.file);
    LogCapture logs;

    auto agent =
        InitAgentCredentials(st, c.agent_id, {.context = ctx});

    ASSERT_TRUE(agent.has_value()) << agent.error().Message();
    EXPECT_EQ((*agent)->GetSecretKey(), c.want_key);
    EXPECT_EQ(st.GetAppByName("agent"), *agent);
    auto requests = http.Requests();
    if (c.want_request.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].url, c.want_request);
    }
    if (!c.want_log.empty()) {
      EXPECT_TRUE(logs.Contains(c.want_log));
    }
    if (c.env_key) {
      EXPECT_FALSE(logs.Contains("Secret key file"));
    }
    bool dev = std::string(c.agent_id).starts_with('d');
    EXPECT_EQ(st.Env(), dev ? "DEV" : "");
    EXPECT_EQ((*agent)->GetID(), dev ? std::string(c.agent_id + 1) : std::string(c.agent_id));
  }
}

// The service saved the state after this command loaded it: the command's save keeps what the
// service saved and adds only the credentials.
TEST_F(CredentialsTest, WhatTheServiceSavedSinceTheLoadIsKept) {
  http_.Route("GET", "/agent/install/42/key/", Answer(200, "\"k3y\""));
  WriteFile(home_.Join("db.local"),
            R"({"supervisor_id":"5","mac_address":"02:00:00:00:00:01","env":"","apps":{}})");

  ASSERT_TRUE(AssociateAgentToSupervisor(state_, "42", MakeDeps()).has_value());

  auto saved = nlohmann::json::parse(ReadFile(home_.Join("db.local")));
  EXPECT_EQ(saved["supervisor_id"], "5");
  EXPECT_EQ(saved["mac_address"], "02:00:00:00:00:01");
  EXPECT_EQ(saved["apps"]["agent"]["id"], "42");
  EXPECT_EQ(saved["apps"]["agent"]["secret_key"], "k3y");
}

TEST_F(CredentialsTest, AgentWithAKeyIsRefusedAndNothingChanges) {
  state_.AddApp(apps::agent::NewApp("", "unknown", "migrated-key", "", "", nullptr,
                                    ctx_));
  ScopedEnv env_key("AGENT_SECRET_KEY", "env-key");
  LogCapture logs;

  auto s = AssociateAgentToSupervisor(state_, "d42", MakeDeps());

  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "initializing credentials: secret key already set for agent ID: 42");
  EXPECT_TRUE(logs.Contains("Secret key already set for agent ID: 42"));
  EXPECT_EQ(Agent()->GetSecretKey(), "migrated-key");
  EXPECT_TRUE(http_.Requests().empty());  // nothing issued, nothing withdrawn
  ExpectNothingWritten();
}

TEST_F(CredentialsTest, AgentEntryOfAnotherKindIsRefused) {
  state_.AddApp(std::make_shared<testing::FakeApp>("agent"));
  auto s = AssociateAgentToSupervisor(state_, "42", MakeDeps());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "initializing credentials: failed to cast app to agent");
  ExpectNothingWritten();
}

TEST_F(CredentialsTest, KeyEndpointFailuresSaveNothing) {
  struct Case {
    base::Result<api::HTTPResponse> answer;
    std::string want;
  };
  const std::string prefix = "initializing credentials: failed while ensuring secret key is set: ";
  const Case cases[] = {
      {Answer(200, "\"\""), prefix + "error while creating agent secret key: "},
      {Answer(200, ""), prefix + "error while creating agent secret key: "},
      {Answer(404, R"({"detail":"Not found."})"),
       prefix + "error while creating agent secret key: {detail:Not found.}"},
      {base::Fail(base::Errorf("Get \"https://x\": connection refused")),
       prefix + "unable to execute HTTP request: Get \"https://x\": connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    http_.Route("GET", "/agent/install/42/key/", c.answer);
    state::InternalState st;
    auto s = AssociateAgentToSupervisor(st, "42", MakeDeps());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.want);
    ExpectNothingWritten();
  }
}

TEST_F(CredentialsTest, KeyIsWithdrawnWhenItCannotBeStored) {
  struct Case {
    const char* name;
    const char* agent_id;
    bool key_from_env;
    bool break_credentials_file;  // else the state file cannot be written
    api::HTTPResponse withdrawal;
    std::string want_prefix;
    std::string want_log;
  };
  const Case cases[] = {
      {"credentials file, env key, withdrawal succeeds", "42", true, true, Answer(200, "{}"),
       "failed to write secret key to file: mkdir ", "Secret key deleted successfully."},
      {"state file, issued key on DEV, withdrawal fails", "d42", false, false, Answer(500, "oops"),
       "failed to persist state: ",
       "failed to delete secret key while updating internal state: error while deleting agent "
       "secret key. Status Code: '500'. Body 'oops'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    tavik::testing::FakeHTTPClient http;
    http.Route("GET", "/agent/install/42/key/", Answer(200, "\"issued-key\""));
    http.Route("DELETE", "/agent/key/", c.withdrawal);
    std::optional<ScopedEnv> env_key;
    if (c.key_from_env) env_key.emplace("AGENT_SECRET_KEY", "env-key");
    // Either the credentials file or (in a home that does not exist) the state cannot be saved.
    if (c.break_credentials_file) WriteFile(home.Join("apps"), "not a folder");
    tavik::testing::TestContext ctx(
        {.home = c.break_credentials_file ? home.path().string() : home.Join("missing"),
         .http = &http,
         .real_clock = true});
    Deps deps{.context = ctx};
    state::InternalState st;
    LogCapture logs;

    auto s = AssociateAgentToSupervisor(st, c.agent_id, deps);

    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Message().starts_with(c.want_prefix)) << s.error().Message();
    EXPECT_TRUE(logs.Contains(c.want_log));
    auto requests = http.Requests();
    ASSERT_FALSE(requests.empty());
    const auto& withdrawal = requests.back();
    EXPECT_EQ(withdrawal.method, "DELETE");
    EXPECT_EQ(withdrawal.url, (c.agent_id[0] == 'd' ? kDev : kProd) + "/agent/key/");
    EXPECT_EQ(withdrawal.headers.at("Tavik_agent_key"), c.key_from_env ? "env-key" : "issued-key");
    EXPECT_FALSE(std::filesystem::exists(home.Join("watched_files")));
  }
}

TEST_F(CredentialsTest, TriggerFailureIsOnlyAWarning) {
  ScopedEnv env_key("AGENT_SECRET_KEY", "env-key");
  WriteFile(home_.Join("watched_files"), "not a folder");
  LogCapture logs;
  ASSERT_TRUE(AssociateAgentToSupervisor(state_, "42", MakeDeps()).has_value());
  EXPECT_TRUE(logs.Contains("Failed to trigger force update (non-fatal): failed to create "));
  EXPECT_TRUE(logs.Contains("Secret key set successfully."));
  EXPECT_TRUE(std::filesystem::exists(home_.Join("db.local")));
}

TEST_F(CredentialsTest, EmptyAgentIDDoesNothing) {
  LogCapture logs;
  ASSERT_TRUE(AssociateAgentToSupervisor(state_, "", MakeDeps()).has_value());
  EXPECT_TRUE(logs.Contains("Agent ID is empty. Skipping secret key generation."));
  EXPECT_EQ(state_.GetAppByName("agent"), nullptr);
  EXPECT_TRUE(http_.Requests().empty());
  ExpectNothingWritten();
}

}  // namespace
}  // namespace tavik::cli
