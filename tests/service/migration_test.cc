/*
 * Tests the move from a first-generation install: checkCredentials reads a JSON config in a given
 * v1 folder and carries its secret key and environment into the internal state as an agent app. It
 * saves that state as db.local in the home, copies the quarel database there, and deletes the
 * config. Failures return an error whose message must not contain the key, and they leave the
 * config in place with no state saved; a failed database copy is only logged. Each test gets fresh
 * temp folders with TAVIK_ENV cleared, and copyQuarelDB is also tested on its own.
 */
#include "service/migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "apps/agent/agent.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace tavik::service {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// The mask can only be read by setting it, so it is set to 0 and the old value restored at once.
// For example, umask 022 makes the expected copy mode 0644 & ~022 = 0644, while umask 077 makes it
// 0600.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class MigrationTest : public ::testing::Test {
 protected:
  std::string V1Dir() const { return v1_.path().string(); }
  std::string Config() const { return v1_.Join("agent-config-env.json"); }
  std::string CopiedDB() const { return home_.Join("tavik-quarel-data.db"); }
  // An empty read counts as no saved state; the tests use this to prove that a failed migration
  // wrote no db.local.
  std::optional<nlohmann::json> Saved() const {
    std::string s = ReadFile(home_.Join("db.local"));
    if (s.empty()) return std::nullopt;
    return nlohmann::json::parse(s);
  }

  ScopedEnv no_env_{"TAVIK_ENV", std::nullopt};
  TempDir v1_;
  TempDir home_;
  // State saves made through this context land in home_, which is where Saved and CopiedDB look.
  testing::TestContext ctx_{{.home = home_.path().string(), .real_clock = true, .real_http = true}};
  state::InternalState state_;
};

TEST_F(MigrationTest, NoFirstGenerationConfigIsSuccess) {
  LogCapture logs;
  ASSERT_TRUE(checkCredentials(state_, ctx_, V1Dir()).has_value());
  EXPECT_TRUE(logs.Contains("No v1 config file found"));
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(MigrationTest, CarriesKeyEnvironmentAndDatabaseOverThenDeletesTheConfig) {
  WriteFile(Config(),
            R"({"AGENT_SECRET_KEY": "v1-secret-key", "TAVIK_ENV": "DEV", "OTHER": [1, 2]})");
  // The length argument keeps the bytes after the embedded NUL, so a copy that stops at the NUL
  // would fail the comparison below.
  WriteFile(v1_.Join("tavik-quarel-data.db"), std::string("SQLite\0data", 11));
  // An agent that was there is replaced.
  state_.AddApp(apps::agent::NewApp("7", "1.0.0", "", "install", "", nullptr,
                                    ctx_));
  LogCapture logs;

  ASSERT_TRUE(checkCredentials(state_, ctx_, V1Dir()).has_value());

  EXPECT_EQ(state_.Env(), "DEV");
  // The agent found by name must be a new one built from the v1 key, with an empty id and version
  // "unknown" instead of the "7" and "1.0.0" of the earlier app.
  auto agent = std::dynamic_pointer_cast<apps::agent::Agent>(state_.GetAppByName("agent"));
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->GetID(), "");
  EXPECT_EQ(agent->GetVersion(), "unknown");
  EXPECT_EQ(agent->GetSecretKey(), "v1-secret-key");
  EXPECT_EQ(agent->GetEnv(), "DEV");
  auto saved = Saved();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["env"], "DEV");
  EXPECT_EQ((*saved)["apps"]["agent"]["secret_key"], "v1-secret-key");
  EXPECT_EQ((*saved)["apps"]["agent"]["version"], "unknown");

  EXPECT_EQ(ReadFile(CopiedDB()), std::string("SQLite\0data", 11));
  struct stat st {};
  ASSERT_EQ(::stat(CopiedDB().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~Umask());
  // The copy leaves the source database in place; only the config is removed.
  EXPECT_TRUE(std::filesystem::exists(v1_.Join("tavik-quarel-data.db")));
  EXPECT_FALSE(std::filesystem::exists(Config()));

  EXPECT_TRUE(logs.Contains("Successfully copied v1 quarel db to the new location"));
  // Neither the success logs nor any other log line may carry the secret key.
  EXPECT_EQ(logs.TakeText().find("v1-secret-key"), std::string::npos);
}

TEST_F(MigrationTest, EmptyKeyTakesTheEnvironmentOnly) {
  WriteFile(Config(), R"({"AGENT_SECRET_KEY": "", "TAVIK_ENV": "DEV"})");
  LogCapture logs;
  ASSERT_TRUE(checkCredentials(state_, ctx_, V1Dir()).has_value());
  // An empty key creates no agent, yet the environment is still saved and the config deleted.
  EXPECT_EQ(state_.GetAppByName("agent"), nullptr);
  EXPECT_EQ((*Saved())["env"], "DEV");
  EXPECT_FALSE(std::filesystem::exists(Config()));
  // With no database in the v1 folder, the copy fails at stat, and the migration still succeeds.
  EXPECT_TRUE(logs.Contains("Could not copy v1 quarel db to the new location, error: stat "));
}

TEST_F(MigrationTest, FailuresKeepTheConfig) {
  struct Case {
    const char* name;
    std::string config;
    bool unsaveable_state;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"not JSON", R"({"AGENT_SECRET_KEY": "v1-secret-key)", false,
       "error parsing v1 config file: the file is not valid JSON"},
      {"not an object", R"(["v1-secret-key"])", false,
       "error parsing v1 config file: the file does not hold a JSON object"},
      {"key of the wrong type", R"({"AGENT_SECRET_KEY": 12})", false,
       R"(error parsing v1 config file: member "AGENT_SECRET_KEY" is not a text)"},
      {"state cannot be saved", R"({"AGENT_SECRET_KEY": "v1-secret-key"})", true,
       "failed to save state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Config(), c.config);
    // A home that does not exist holds no state file.
    testing::TestContext ctx(
        {.home = c.unsaveable_state ? home_.Join("missing") : home_.path().string(),
         .real_clock = true,
         .real_http = true});
    state::InternalState st;

    auto s = checkCredentials(st, ctx, V1Dir());

    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Message().starts_with(c.want_prefix)) << s.error().Message();
    EXPECT_EQ(s.error().Message().find("v1-secret-key"), std::string::npos);
    // Every failure must leave the config byte for byte as written, so the migration can be
    // retried.
    EXPECT_EQ(ReadFile(Config()), c.config);
    EXPECT_FALSE(Saved().has_value());
  }
}

TEST_F(MigrationTest, UnreadableConfigLocations) {
  // The first-generation folder is a file: the configuration cannot be examined.
  TempDir other;
  WriteFile(other.Join("TavikAgent"), "");
  auto s = checkCredentials(state_, ctx_, other.Join("TavikAgent"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("error checking v1 config file: stat "))
      << s.error().Message();

  // The configuration is a folder: it cannot be read.
  std::filesystem::create_directories(Config());
  s = checkCredentials(state_, ctx_, V1Dir());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("error reading v1 config file: "))
      << s.error().Message();
}

TEST_F(MigrationTest, DatabaseCopyFailureIsLoggedAndTheMigrationGoesOn) {
  WriteFile(Config(), R"({"AGENT_SECRET_KEY": "v1-secret-key"})");
  WriteFile(v1_.Join("tavik-quarel-data.db"), "data");
  // A folder at the copy's path makes opening the target fail; the key is saved and the config
  // removed anyway.
  std::filesystem::create_directories(CopiedDB());  // the copy cannot be written
  LogCapture logs;

  ASSERT_TRUE(checkCredentials(state_, ctx_, V1Dir()).has_value());

  EXPECT_TRUE(logs.Contains("failed to copy v1 quarel db: error copying v1 quarel db: open "));
  EXPECT_FALSE(std::filesystem::exists(Config()));
  EXPECT_EQ((*Saved())["apps"]["agent"]["secret_key"], "v1-secret-key");
}

TEST_F(MigrationTest, CopyQuarelDB) {
  // A source that cannot be read (a folder) fails without leaving a copy behind.
  std::filesystem::create_directories(v1_.Join("dir.db"));
  auto s = copyQuarelDB(v1_.Join("dir.db"), home_.path().string());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("error reading v1 quarel db: read "))
      << s.error().Message();
  EXPECT_FALSE(std::filesystem::exists(CopiedDB()));

  // An earlier, longer copy is truncated; a source bigger than one chunk arrives whole.
  WriteFile(CopiedDB(), std::string(300000, 'o'));
  std::string data(200000, 'x');
  // One differing byte deep in the data shows up if a chunk is skipped, repeated or written out of
  // order.
  data[123457] = 'y';
  WriteFile(v1_.Join("tavik-quarel-data.db"), data);
  ASSERT_TRUE(copyQuarelDB(v1_.Join("tavik-quarel-data.db"), home_.path().string()).has_value());
  EXPECT_EQ(ReadFile(CopiedDB()), data);
}

}  // namespace
}  // namespace tavik::service
