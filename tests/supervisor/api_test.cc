/*
 * Checks the Supervisor's calls to the backend (registration, status report, configuration fetch
 * and registration migration) against a fake HTTP client. SetUp builds a Supervisor over a shared
 * InternalState and a test context that points at a temporary home, a fake clock and the fake
 * client. Each test sets a handler that answers every request, calls one Supervisor method, then
 * inspects the recorded requests, the in-memory state and the state file db.local in the home.
 * Expected URLs are built from kBase, which the fixture puts in TAVIK_API_BASE_URL.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/request_headers.h"
#include "base/clock.h"
#include "state/internal_state.h"
#include "supervisor/supervisor.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/fake_http_client.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"
#include "utils/host.h"

namespace tavik::supervisor {
namespace {

namespace fs = std::filesystem;
using api::HTTPRequest;
using testing::Respond;

// Every expected URL below starts with this base, so the supervisor must take its base URL from
// the environment variable set in the fixture.
constexpr char kBase[] = "http://backend.test/api/v1";

// Members are built in declaration order, so home_, http_ and clock_ already exist when ctx_ takes
// their path and addresses.
class SupervisorAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // state_ is shared: the test reads and sets the same object the supervisor changes.
    state_ = std::make_shared<state::InternalState>();
    sup_ = std::make_unique<Supervisor>(state_, ctx_);
  }

  // The state file as it is on disk now (empty object when there is none).
  nlohmann::json StoredState() {
    // nlohmann::json::parse throws on malformed text, so a corrupt state file ends the test with
    // an exception.
    std::string text = testing::ReadFile(home_.path() / "db.local");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }

  // The host's MAC address, empty when it has none (the sandboxed end-to-end tests, which
  // provide one, cover registration then).
  static std::string HostMac() { return utils::GetMacAddress().value_or(""); }

  testing::TempDir home_;
  testing::ScopedEnv base_url_{"TAVIK_API_BASE_URL", kBase};
  testing::FakeHTTPClient http_;
  base::FakeClock clock_;
  testing::TestContext ctx_{{.home = home_.path().string(), .clock = &clock_, .http = &http_}};
  std::shared_ptr<state::InternalState> state_;
  std::unique_ptr<Supervisor> sup_;
};

// Each authenticated request must carry the supervisor's version header and an Authorization
// header whose bearer token begins with "ey".
void ExpectSigned(const HTTPRequest& r) {
  EXPECT_EQ(r.headers.at("X-Tavik-Supervisor-Version"), Supervisor::Version());
  EXPECT_TRUE(r.headers.at("Authorization").starts_with("Bearer ey"));
}

TEST_F(SupervisorAPITest, RegistrationStoresIDAndMacAndSavesState) {
  std::string mac = HostMac();
  if (mac.empty()) GTEST_SKIP() << "no outbound interface with a MAC address";
  // The numeric id 57 is stored as the string "57", and the unknown member "extra" must not break
  // decoding.
  http_.SetHandler([](const HTTPRequest&) { return Respond(201, R"({"id": 57, "extra": 1})"); });

  ASSERT_TRUE(sup_->RegisterToAPI({}).has_value());

  auto reqs = http_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, std::string(kBase) + "/agent/supervisor/");
  // The body is compared as exact text, so member order (mac_address before version) and the
  // absence of spaces are part of the contract.
  EXPECT_EQ(reqs[0].body, R"({"mac_address":")" + mac + R"(","version":")" +
                              Supervisor::Version() + R"("})");
  ExpectSigned(reqs[0]);
  EXPECT_EQ(state_->SupervisorID(), "57");
  EXPECT_EQ(state_->MacAddress(), mac);
  // Reading the file back shows the ID and MAC were saved to disk, not only set in memory.
  EXPECT_EQ(StoredState()["supervisor_id"], "57");
  EXPECT_EQ(StoredState()["mac_address"], mac);
}

TEST_F(SupervisorAPITest, RegistrationConflictReportsStatusAndStoresNothing) {
  if (HostMac().empty()) GTEST_SKIP() << "no outbound interface with a MAC address";
  // A 409 on the POST leads to a status PATCH; the loop answers that PATCH with 200 in one round
  // and 500 in the other.
  for (int status_code : {200, 500}) {
    SCOPED_TRACE(status_code);
    // Each round has its own client, state and supervisor, so its request count starts from zero.
    testing::FakeHTTPClient http([status_code](const HTTPRequest& r) {
      if (r.method == "POST") return Respond(409, R"({"detail": "exists"})");
      return Respond(status_code, status_code == 200 ? "{}" : "boom");
    });
    auto st = std::make_shared<state::InternalState>();
    testing::TestContext ctx({.clock = &clock_, .http = &http});
    Supervisor sup(st, ctx);

    auto result = sup.RegisterToAPI({});

    auto reqs = http.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "PATCH");
    // No ID is stored yet, so the report goes to the path with an empty ID.
    EXPECT_EQ(reqs[1].url, std::string(kBase) + "/agent/supervisor//");
    EXPECT_EQ(reqs[1].body, R"({"status":"installed","version":")" + Supervisor::Version() +
                                R"("})");
    EXPECT_EQ(st->SupervisorID(), "");
    EXPECT_EQ(st->MacAddress(), "");
    // A conflict followed by a successful report counts as success; a failed report surfaces as an
    // error whose prefix appears twice, once from the report itself and once from the wrapping
    // around it.
    if (status_code == 200) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(),
                "failed to update supervisor status: failed to update supervisor status: 500 "
                "Internal Server Error. Body: boom");
    }
  }
  // Neither round leaves a state file in the fixture's home.
  EXPECT_FALSE(fs::exists(home_.path() / "db.local"));
}

TEST_F(SupervisorAPITest, RegistrationFailures) {
  if (HostMac().empty()) GTEST_SKIP() << "no outbound interface with a MAC address";
  struct Case {
    const char* name;
    base::Result<api::HTTPResponse> answer;
    std::string want;
  };
  const Case cases[] = {
      {"server error, body not read", Respond(500, "ignored body"),
       "failed to register supervisor: 500 Internal Server Error"},
      {"id of the wrong type", Respond(201, R"({"id": "57"})"),
       "failed to decode response body: "},
      {"not json", Respond(200, "<html>"), "failed to decode response body: "},
      {"transport", base::Fail(base::Error("Post \"x\": connection refused")),
       "failed to send request to api: Post \"x\": connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference, which stays valid because the request happens within the
    // same loop round.
    http_.SetHandler([&](const HTTPRequest&) { return c.answer; });
    auto result = sup_->RegisterToAPI({});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with(c.want)) << result.error().Message();
    // No failure, whether in sending, status or decoding, leaves an ID behind.
    EXPECT_EQ(state_->SupervisorID(), "");
  }
}

TEST_F(SupervisorAPITest, RegistrationKeepsIDInMemoryWhenSavingFails) {
  if (HostMac().empty()) GTEST_SKIP() << "no outbound interface with a MAC address";
  // A directory where the state file belongs cannot be replaced by a file.
  fs::create_directories(home_.path() / "db.local" / "x");
  http_.SetHandler([](const HTTPRequest&) { return Respond(200, R"({"id": 8})"); });

  auto result = sup_->RegisterToAPI({});

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Message().starts_with(
      "failed to save state: could not save state to disk: "))
      << result.error().Message();
  // The ID taken from the response stays in memory even though the call reports the save failure.
  EXPECT_EQ(state_->SupervisorID(), "8");
}

TEST_F(SupervisorAPITest, StatusReport) {
  // The stored ID goes into the URL path, giving /agent/supervisor/12/.
  state_->SetSupervisorID("12");
  http_.SetHandler([](const HTTPRequest&) { return Respond(200, "{}"); });
  ASSERT_TRUE(sup_->UpdateStatus({}).has_value());
  auto reqs = http_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].url, std::string(kBase) + "/agent/supervisor/12/");
  EXPECT_EQ(reqs[0].body,
            R"({"status":"installed","version":")" + Supervisor::Version() + R"("})");
  ExpectSigned(reqs[0]);

  // Any status but 200 fails, 201 included.
  http_.SetHandler([](const HTTPRequest&) { return Respond(201, "{\"a\":1}"); });
  auto result = sup_->UpdateStatus({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "failed to update supervisor status: 201 Created. Body: {\"a\":1}");
}

TEST_F(SupervisorAPITest, ConfigurationExchange) {
  testing::LogCapture logs;
  http_.SetHandler([](const HTTPRequest&) {
    // The response has a null chromium entry and an unknown member new_member; the checks below
    // show the null entry is dropped (one app left) and the unknown member ignored.
    return Respond(200, R"({"applications": {"agent": {"action_type": "install",
        "version": "2.0.0", "checksum": "abc", "env_vars": {"TAVIK_PRIVATE_IPV4": "10.0.0.1"}},
        "chromium": null}, "next_request_interval_sec": 45, "export_logs": true,
        "supervisor_id": 77, "new_member": [1]})");
  });

  auto config = sup_->GetConfig({}, "interval");

  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->NextRequestInterval, 45);
  EXPECT_TRUE(config->ExportLogs);
  // supervisor_id arrives as a number and is decoded as one.
  EXPECT_EQ(config->SupervisorID, 77);
  ASSERT_EQ(config->Apps.size(), 1u);
  EXPECT_EQ(config->Apps.at("agent").Version, "2.0.0");
  auto reqs = http_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, std::string(kBase) + "/agent/supervisor/config/");
  ExpectSigned(reqs[0]);
  // The reason passed to GetConfig is sent in the body as request_reason.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["request_reason"], "interval");
  EXPECT_TRUE(logs.Contains("Getting supervisor config"));
  // The outgoing body is logged, starting with its applications member.
  EXPECT_TRUE(logs.Contains("Sending request to API, body: {\"applications\":"));
  EXPECT_TRUE(logs.Contains("Supervisor config received"));
}

TEST_F(SupervisorAPITest, ConfigurationFailures) {
  struct Case {
    const char* name;
    api::HTTPResponse answer;
    std::string want_prefix;
  };
  // A non-200 answer includes the status text and body in the error; wrong member types fail
  // decoding.
  const Case cases[] = {
      {"unavailable", Respond(503, "down for maintenance"),
       "failed to get supervisor config: 503 Service Unavailable. Body: down for maintenance"},
      {"interval as text", Respond(200, R"({"next_request_interval_sec": "60"})"),
       "failed to decode response body: "},
      {"applications not an object", Respond(200, R"({"applications": []})"),
       "failed to decode response body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.SetHandler([&](const HTTPRequest&) { return c.answer; });
    auto result = sup_->GetConfig({}, "starting");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with(c.want_prefix)) << result.error().Message();
  }

  // Absent members decode with their defaults.
  http_.SetHandler([](const HTTPRequest&) { return Respond(200, "{}"); });
  auto empty = sup_->GetConfig({}, "starting");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->NextRequestInterval, 0);
  EXPECT_FALSE(empty->ExportLogs);
  EXPECT_EQ(empty->SupervisorID, 0);
}

TEST_F(SupervisorAPITest, MigrationClearsAnIDStoredWithoutMac) {
  // Only an ID stored without a MAC is cleared and saved; an ID with a MAC is kept, and no ID
  // means nothing to do, with no file written in either case.
  struct Case {
    std::string id, mac, want_id;
    bool saved;
  };
  const Case cases[] = {
      {"12", "", "", true},
      {"12", "02:00:00:00:00:01", "12", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.mac);
    // The file is removed each round so that its existence shows whether this round saved.
    fs::remove(home_.path() / "db.local");
    state_->SetSupervisorID(c.id);
    state_->SetMacAddress(c.mac);
    // The persist flag is cleared first so that any save can only come from the migration itself.
    state_->SetPersistRequired(false);
    ASSERT_TRUE(sup_->MigrateRegistrationIfNeeded().has_value());
    EXPECT_EQ(state_->SupervisorID(), c.want_id);
    EXPECT_EQ(fs::exists(home_.path() / "db.local"), c.saved);
    if (c.saved) {
      EXPECT_EQ(StoredState()["supervisor_id"], "");
    }
  }

  // The directory in place of the state file makes the migration's save fail, and that failure is
  // returned under its own prefix.
  fs::create_directories(home_.path() / "db.local" / "x");
  state_->SetSupervisorID("12");
  state_->SetMacAddress("");
  auto result = sup_->MigrateRegistrationIfNeeded();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Message().starts_with(
      "failed to persist migration state: could not save state to disk: "))
      << result.error().Message();
}

}  // namespace
}  // namespace tavik::supervisor
