// The real executable, as root, in the namespace sandbox, against the development backend on
// 127.0.0.1: registration (201, 409, 500), the configuration exchange and its body, the recovery
// of the supervisor ID, the interval clamp and the back-off, the trigger file, the empty
// error-tracking token and TLS trust.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sandbox;
using testing::TempDir;

// The file's own helpers after the shared ones. The backend listens on a fixed port: each sandbox
// has a network of its own.
constexpr char kCorePrelude[] = R"SH(
DATA=$HOME_DIR/backend
start_core_backend() { start_backend "$DATA" --http-port 8080 "$@"; }  # [flags]
requests() { admin GET "/requests?$1&timeout_ms=10000"; }  # requests <query>
export TAVIK_HOME=$HOME_DIR/home
mkdir -p $TAVIK_HOME
start_supervisor() { "$BIN" >> $HOME_DIR/sup.log 2>&1 & SUP=$!; }
stop_supervisor() { kill -TERM $SUP; wait $SUP; echo "supervisor exit=$?"; }
)SH";

class CoreE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
  }
  std::vector<std::string> Env(const std::string& bin = TAVIK_E2E_SUPERVISOR) {
    return {"BIN=" + bin, "HOME_DIR=" + dir_.path().string(),
            "DEVBACKEND=" TAVIK_E2E_DEVBACKEND, "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY,
            "DEV_TOKEN=" TAVIK_E2E_DEV_ROLLBAR_TOKEN};
  }
  // Runs `body` after the prelude and waits for it; the whole output on failure.
  std::string RunScript(const std::string& body, const std::string& bin = TAVIK_E2E_SUPERVISOR) {
    Sandbox sb(testing::kE2EPrelude + std::string(kCorePrelude) + body, Env(bin));
    auto status = sb.Wait(60s);
    EXPECT_EQ(status, 0) << sb.Output() << "\n--- supervisor log:\n" << Log();
    return sb.Output();
  }
  std::string Log() { return ReadFile(dir_.path() / "sup.log"); }
  // The recorded requests that a script saved with `requests ... > <name>`.
  nlohmann::json Requests(const std::string& name) {
    std::string text = ReadFile(dir_.path() / name);
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << name << ": " << text;
    return j.is_discarded() ? nlohmann::json::array() : j["requests"];
  }
  // The state file's member, empty when there is no state file.
  std::string Stored(const std::string& member) {
    auto j = nlohmann::json::parse(ReadFile(dir_.path() / "home" / "db.local"), nullptr, false);
    if (!j.is_object() || !j.contains(member)) return "";
    return j[member].get<std::string>();
  }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

  TempDir dir_;
};

std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(CoreE2ETest, RegistersPollsAndAnswersTheTriggerFile) {
  std::string out = RunScript(R"SH(
start_core_backend
config '{"applications": {}, "next_request_interval_sec": 45}'
start_supervisor
wait_for "Next request interval: 45.0s" $HOME_DIR/sup.log
trigger
requests "endpoint=configuration&min=2" > $HOME_DIR/config.json
wait_for "Next request interval: 45.0s" $HOME_DIR/sup.log 30 2
[ -e $TAVIK_HOME/watched_files/update.txt ] && echo TRIGGER_FILE_LEFT
requests "endpoint=registration" > $HOME_DIR/registration.json
requests "endpoint=status&min=2" > $HOME_DIR/status.json
ip link show v0 | awk '/link\/ether/ {print $2}' > $HOME_DIR/mac.txt
stop_supervisor
)SH");
  EXPECT_NE(out.find("supervisor exit=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("TRIGGER_FILE_LEFT"), std::string::npos);
  std::string mac = ReadFile(dir_.path() / "mac.txt");
  mac = mac.substr(0, mac.find('\n'));

  auto registration = Requests("registration.json");
  ASSERT_EQ(registration.size(), 1u);
  EXPECT_EQ(registration[0]["status"], 201);
  EXPECT_EQ(registration[0]["body"],
            R"({"mac_address":")" + mac + R"(","version":")" TAVIK_E2E_VERSION R"("})");
  EXPECT_EQ(Stored("supervisor_id"), "1");
  EXPECT_EQ(Stored("mac_address"), mac);

  auto config = Requests("config.json");
  ASSERT_EQ(config.size(), 2u);
  auto body = nlohmann::ordered_json::parse(config[0]["body"].get<std::string>());
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"applications", "cpu_cores",
                                                  "disk_space_free_bytes", "memory_total_bytes",
                                                  "cpu_arch", "hostname", "os_type",
                                                  "os_version", "request_reason"}));
  EXPECT_EQ(body["applications"].dump(), R"({"supervisor":{"current_version":")" TAVIK_E2E_VERSION
                                         R"(","id":1,"status":"installed"}})");
  EXPECT_EQ(body["os_type"], build::kPlatform);
  EXPECT_EQ(body["request_reason"], "starting");
  EXPECT_EQ(config[0]["status"], 200);
  auto second = nlohmann::json::parse(config[1]["body"].get<std::string>());
  EXPECT_EQ(second["request_reason"], "external_trigger");

  auto status = Requests("status.json");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["path"], "/api/v1/agent/supervisor/1/");
  EXPECT_EQ(status[0]["status"], 200);
  EXPECT_TRUE(Logged("Daemon: Received message in channel forceUpdateChan"));
}

// A registration answered 409 stores nothing; the configuration's "supervisor_id" then supplies
// the ID, which is saved and used for the status report.
TEST_F(CoreE2ETest, ConflictingRegistrationRecoversTheIDFromTheConfiguration) {
  RunScript(R"SH(
start_core_backend
config '{"applications": {}, "next_request_interval_sec": 60, "supervisor_id": 1}'
start_supervisor
wait_for "Next request interval: 60.0s" $HOME_DIR/sup.log
stop_supervisor
# Forget the ID but keep the MAC address: the backend knows this host already.
sed -i 's/"supervisor_id":"1"/"supervisor_id":""/' $TAVIK_HOME/db.local
admin DELETE /requests > /dev/null
start_supervisor
wait_for "Next request interval: 60.0s" $HOME_DIR/sup.log 30 2
requests "endpoint=registration" > $HOME_DIR/registration.json
requests "endpoint=status" > $HOME_DIR/status.json
stop_supervisor
)SH");
  auto registration = Requests("registration.json");
  ASSERT_GE(registration.size(), 1u);
  EXPECT_EQ(registration[0]["status"], 409);
  auto status = Requests("status.json");
  ASSERT_GE(status.size(), 2u);
  // The conflict's status report goes out with the (empty) stored ID.
  EXPECT_EQ(status[0]["path"], "/api/v1/agent/supervisor//");
  EXPECT_EQ(status.back()["path"], "/api/v1/agent/supervisor/1/");
  EXPECT_EQ(status.back()["status"], 200);
  EXPECT_TRUE(Logged("Supervisor: Supervisor already exists, updating status"));
  EXPECT_TRUE(Logged("Daemon: Failed to register supervisor: failed to update supervisor status: "
                     "failed to update supervisor status: 404 Not Found. Body: "));
  EXPECT_TRUE(Logged("Daemon: Recovering supervisor ID 1 from config response"));
  EXPECT_EQ(Stored("supervisor_id"), "1");
}

// A registration answered 500, an interval below the minimum, then a failing configuration
// request and the first step of the back-off.
TEST_F(CoreE2ETest, RefusedRegistrationClampAndBackOff) {
  RunScript(R"SH(
start_core_backend
admin POST /faults '{"endpoint": "registration", "status": 500}' > /dev/null
config '{"applications": {}, "next_request_interval_sec": 10}'
start_supervisor
wait_for "Next request interval: 30.0s" $HOME_DIR/sup.log
admin POST /faults '{"endpoint": "configuration", "status": 503, "count": 1, "body": "maintenance"}' > /dev/null
trigger
wait_for "Next request interval: 30.000000s" $HOME_DIR/sup.log
stop_supervisor
)SH");
  for (const char* line : {
           "Daemon: Failed to register supervisor: failed to register supervisor: 500 Internal "
           "Server Error",
           "Daemon: Failed to register supervisor, attempting GetConfig for ID recovery: failed to "
           "register supervisor: 500 Internal Server Error",
           "Daemon: API returned NextRequestInterval=10, clamping to 30",
           "Daemon: Skipping UpdateStatus: supervisor not registered (no agent associated)",
           "Daemon: Unable to get supervisor configuration, got error: failed to get supervisor "
           "config: 503 Service Unavailable. Body: maintenance",
       }) {
    EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
  }
  EXPECT_EQ(Stored("supervisor_id"), "");
}

// Over HTTPS the backend's certificate must chain to a trusted root: refused as long as its CA is
// not in the system's trust store, accepted once it is.
TEST_F(CoreE2ETest, HTTPSBackendNeedsATrustedCertificate) {
  RunScript(R"SH(
start_core_backend --tls --https-port 8443
config '{"applications": {}, "next_request_interval_sec": 45}'
export TAVIK_API_BASE_URL=https://127.0.0.1:8443/api/v1
start_supervisor
wait_for "Next request interval: 30.000000s" $HOME_DIR/sup.log
stop_supervisor
requests "path=/api/v1/.*" > $HOME_DIR/untrusted.json
# Trust the backend's CA inside this mount namespace only.
mount --bind "$DATA/certs/ca.pem" /etc/ssl/certs/ca-certificates.crt
start_supervisor
wait_for "Next request interval: 45.0s" $HOME_DIR/sup.log
stop_supervisor
requests "endpoint=registration" > $HOME_DIR/trusted.json
)SH");
  EXPECT_TRUE(Logged("Failed to register supervisor: failed to send request to api: "));
  EXPECT_TRUE(Logged("Unable to get supervisor configuration, got error: failed to send request "
                     "to api: "));
  // Nothing reached the backend while the certificate was not trusted.
  EXPECT_EQ(Requests("untrusted.json").size(), 0u);
  auto trusted = Requests("trusted.json");
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0]["scheme"], "https");
  EXPECT_EQ(trusted[0]["status"], 201);
}

TEST_F(CoreE2ETest, EmptyErrorTrackingTokenEndsTheProcessWithStatus3BeforeAnyCycle) {
  if (!build::kRollbarToken.empty()) GTEST_SKIP() << "the product is built with a token";
  std::string out = RunScript(R"SH(
start_core_backend
"$BIN" > $HOME_DIR/sup.log 2> $HOME_DIR/stderr.log
echo "supervisor exit=$?"
requests "endpoint=configuration" > $HOME_DIR/config.json
)SH",
                              TAVIK_E2E_PRODUCT_SUPERVISOR);
  EXPECT_NE(out.find("supervisor exit=3"), std::string::npos) << out;
  EXPECT_TRUE(Logged("Daemon: Error initializing updater: invalid rollbar token")) << Log();
  EXPECT_NE(ReadFile(dir_.path() / "stderr.log").find("invalid rollbar token"), std::string::npos);
  EXPECT_EQ(Requests("config.json").size(), 0u);
}

}  // namespace
}  // namespace tavik
