/*
 * Tests log upload and log cleanup. UploadLogs reads the supervisor log file in the home's logs
 * directory and posts its last 200 lines as JSON, with a context built from the state; the request
 * goes through an HTTP client the test inspects, except in one test that sends it to the
 * development backend. CleanLogs removes entries of the logs directory whose names contain neither
 * the running version nor the given one. It logs a removal or read failure and carries on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fake_http_client.h"
#include "testing/fake_app.h"
#include "upgrade_fixture.h"

namespace tavik::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::WriteFile;

// Numbered(1, 1000) yields 1000 lines, of which the upload keeps 801 to 1000.
std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

class LogsTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    // Routes the supervisor's HTTP through http_ so each request can be read back.
    sup_ = std::make_unique<Supervisor>(state_, fake_http_ctx_);
  }
  std::string LogFile(const std::string& version) const {
    // Matches the pattern "tavik-supervisor-*.log" that UploadLogs searches for.
    return Home("logs/tavik-supervisor-" + version + ".log");
  }
  tavik::testing::FakeHTTPClient http_;
  tavik::testing::TestContext fake_http_ctx_{
      {.home = home_.path().string(), .clock = &clock_, .http = &http_}};
};

TEST_F(LogsTest, UploadSendsTheLast200LinesOfTheNewestFile) {
  // The ID becomes a path segment of the upload URL.
  state_->SetSupervisorID("42");
  state_->SetEnv("DEV");
  auto agent = std::make_shared<testing::FakeApp>("agent");
  agent->version = "1.2.3";
  state_->AddApp(agent);
  state_->AddApp(std::make_shared<testing::FakeApp>("chromium"));
  WriteFile(LogFile(Supervisor::Version()), Numbered(1, 1000));

  ASSERT_TRUE(sup_->UploadLogs({}, "api_requested"));
  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].url.ends_with("/agent/supervisor/42/logs/")) << requests[0].url;
  EXPECT_EQ(requests[0].headers.at("X-Tavik-Supervisor-Version"), Supervisor::Version());
  EXPECT_TRUE(requests[0].headers.at("Authorization").starts_with("Bearer "));

  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (int i = 801; i <= 1000; ++i) lines.push_back("line " + std::to_string(i));
  // The exact text fixes the key order. agent_count is 2 because both apps count; agent_version
  // comes from the "agent" app; "os" carries the state's environment; the timestamp comes from the
  // fixture's clock.
  EXPECT_EQ(requests[0].body,
            R"({"supervisor_id":"42","timestamp":"2023-11-14T22:13:20Z","reason":"api_requested",)"
            R"("log_lines":)" + lines.dump() +
                R"(,"context":{"agent_count":"2","agent_version":"1.2.3","os":"DEV","version":")" +
                Supervisor::Version() + R"("}})");
  std::string text = logs_.TakeText();
  EXPECT_NE(text.find("Uploading logs to API (reason: api_requested)"), std::string::npos);
  EXPECT_NE(text.find("Read 200 log lines for upload"), std::string::npos);
  EXPECT_NE(text.find("Successfully uploaded logs to API"), std::string::npos);
}

// With no lines the field is null, not an empty array, and without an "agent" app the context has
// no agent_version.
TEST_F(LogsTest, EmptyFileSendsNullLinesAndTheSmallestContext) {
  WriteFile(LogFile(Supervisor::Version()), "");
  ASSERT_TRUE(sup_->UploadLogs({}, "uninstall_failed_agent"));
  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // An unset ID leaves an empty segment in the URL.
  EXPECT_TRUE(requests[0].url.ends_with("/agent/supervisor//logs/"));  // the ID as stored
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_TRUE(body["log_lines"].is_null());
  EXPECT_EQ(body["reason"], "uninstall_failed_agent");
  EXPECT_EQ(body["context"], nlohmann::json({{"agent_count", "0"},
                                             {"os", state_->Env()},
                                             {"version", Supervisor::Version()}}));
  EXPECT_TRUE(logs_.Contains("Read 0 log lines for upload"));
}

TEST_F(LogsTest, UploadFailures) {
  // Without any log file the upload fails before a request is made.
  auto none = sup_->UploadLogs({}, "api_requested");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "failed to read logs: failed to find log file: no log files found matching pattern: "
            "tavik-supervisor-*.log");
  EXPECT_TRUE(http_.Requests().empty());

  WriteFile(LogFile(Supervisor::Version()), "one line\n");
  // Only 200 and 201 are accepted; other 2xx answers fail too.
  for (int status : {202, 204, 400, 500}) {
    http_.SetResult(api::HTTPResponse{status, std::to_string(status), ""});
    auto st = sup_->UploadLogs({}, "api_requested");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "API returned non-OK status: " + std::to_string(status));
  }
  http_.SetResult(api::HTTPResponse{201, "201 Created", ""});
  EXPECT_TRUE(sup_->UploadLogs({}, "api_requested"));
  // A transport failure is wrapped with "failed to send logs to API".
  http_.SetResult(base::Fail(base::Error("connection refused")));
  auto down = sup_->UploadLogs({}, "api_requested");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "failed to send logs to API: connection refused");
}

TEST_F(LogsTest, UploadReachesTheDevelopmentBackend) {
  StartBackend();
  // Uses the real HTTP context, so the request reaches the backend.
  sup_ = std::make_unique<Supervisor>(state_, ctx_);
  // The backend accepts logs only for a registered supervisor, whose ID goes into the state.
  auto record = backend_->registry().RegisterSupervisor("02:00:00:00:00:01", "1.6.6", "now");
  ASSERT_TRUE(record);
  state_->SetSupervisorID(std::to_string((*record)["id"].get<int64_t>()));
  WriteFile(LogFile(Supervisor::Version()), Numbered(1, 150));

  auto st = sup_->UploadLogs({}, "api_requested");
  ASSERT_TRUE(st) << st.error().Message();
  auto uploads = backend_->requests().Wait({.endpoint = "log_upload"}, 1, 0s, {});
  ASSERT_EQ(uploads.matches.size(), 1u);
  EXPECT_EQ(uploads.matches[0].status, 201);
  auto body = nlohmann::json::parse(uploads.matches[0].body);
  // With fewer than 200 lines, all of them are sent, oldest first.
  ASSERT_EQ(body["log_lines"].size(), 150u);
  EXPECT_EQ(body["log_lines"][0], "line 1");
  EXPECT_EQ(body["log_lines"][149], "line 150");
}

TEST_F(LogsTest, CleanLogsKeepsTheRunningAndPreviousVersionsFiles) {
  const std::string run = Supervisor::Version();
  const std::set<std::string> kept = {
      "tavik-supervisor-" + run + ".log",
      "tavik-supervisor-" + run + "-2024-01-01T00-00-00.000.log",
      "tavik-supervisor-" + run + "0.log",  // the text is looked for anywhere in the name
      "tavik-supervisor-1.6.5.log",
      "tavik-supervisor-1.6.5-2024-01-01T00-00-00.000.log",
      "full",  // not empty: one removal leaves it
  };
  for (const auto& name : kept) {
    if (name != "full") WriteFile(Home("logs/" + name), "x\n");
  }
  WriteFile(Home("logs/full/inner.log"), "x\n");
  for (const char* name : {"tavik-supervisor-1.6.4.log", "notes.txt"}) {
    WriteFile(Home(std::string("logs/") + name), "x\n");
  }
  // An empty directory is removed like a file.
  std::filesystem::create_directory(Home("logs/empty"));

  // Entries with neither version in their names, such as notes.txt and the 1.6.4 log, are removed.
  sup_->CleanLogs("1.6.5");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(Home("logs"))) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, kept);
  std::string text = logs_.TakeText();
  EXPECT_NE(text.find("Cleaning logs for versions prior '" + run + "'"), std::string::npos);
  EXPECT_NE(text.find("Failed to remove file 'full'. Error: "), std::string::npos) << text;

  // Without a logs directory, reading its entries fails; this is logged, and nothing else happens.
  std::filesystem::remove_all(Home("logs"));
  sup_->CleanLogs("1.6.5");
  EXPECT_TRUE(logs_.Contains("Failed to read directory ('" + Home("logs") + "') entries. Error: "));
}

}  // namespace
}  // namespace tavik::supervisor
