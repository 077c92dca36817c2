// The installation-time commands of the real executable, as root, in the namespace sandbox,
// against the development backend started inside it: service installation and removal, agent
// credentials, deployment-key enrolment and the first-generation migration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReadFile;
using testing::Sandbox;
using testing::TempDir;
using testing::WriteFile;

// The file's own helpers after the shared ones. $OUT holds what the test inspects afterwards (run
// outputs, copies of files that live in the sandbox's own mounts); stand-ins for systemctl and
// launchctl there record their arguments.
constexpr char kInstallPrelude[] = R"(
export PATH="$OUT/bin:$PATH"
# The executable is installed from a copy: installing closes it to other users.
mkdir -p "$OUT/installed" && cp "$BIN" "$OUT/installed/TavikSupervisorService" || exit 1
BIN="$OUT/installed/TavikSupervisorService"
# No instructions: the default answer would have a running service install the demo agent, which
# changes the agent record these tests look at.
start_idle_backend() {
  start_backend "$BACKEND_DIR"
  config '{"applications": {}, "next_request_interval_sec": 3600}'
}
# Every log the supervisor wrote: run outputs, its log files, the service manager's log folder.
collect_logs() {
  cat "$OUT"/*.log "$HOME_DIR"/logs/* /var/log/* $EXTRA_LOGS > "$OUT/all-logs.txt" 2>/dev/null
  return 0
}
)";

class InstallE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
    for (const char* tool : {"systemctl", "launchctl"}) {
      std::string path = out_.Join(std::string("bin/") + tool);
      WriteFile(path, "#!/bin/sh\necho \"$*\" >> " + out_.Join(std::string(tool) + ".txt") + "\n");
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }
  std::vector<std::string> Env() {
    return {"TAVIK_HOME=" + home_.path().string(),
            "HOME_DIR=" + home_.path().string(),
            "OUT=" + out_.path().string(),
            "BACKEND_DIR=" + backend_.Join("data"),
            "BIN=" TAVIK_E2E_SUPERVISOR,
            "DEVBACKEND=" TAVIK_E2E_DEVBACKEND,
            "VERSION=" TAVIK_E2E_VERSION,
            "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY,
            "DEV_TOKEN=" TAVIK_E2E_DEV_ROLLBAR_TOKEN,
            "TAVIK_ENV=",
            "AGENT_SECRET_KEY="};
  }
  // Runs `body` in a sandbox and expects it to end with status 0 within a minute.
  std::string Run(const std::string& body, std::vector<std::string> extra_env = {}) {
    auto env = Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    Sandbox sb(testing::kE2EPrelude + std::string(kInstallPrelude) + body, env);
    auto status = sb.Wait(120s);
    EXPECT_EQ(status, 0) << sb.Output();
    return sb.Output();
  }
  json ReadJSON(const std::string& path) {
    json j = json::parse(ReadFile(path), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << ": " << ReadFile(path);
    return j;
  }
  // No secret appears in clear in any log the supervisor wrote.
  void ExpectNotLogged(const std::vector<std::string>& secrets) {
    std::string logs = ReadFile(out_.Join("all-logs.txt"));
    ASSERT_FALSE(logs.empty());
    std::vector<std::string> all = secrets;
    all.push_back(TAVIK_E2E_DEV_JWT_KEY);
    all.push_back(TAVIK_E2E_DEV_ROLLBAR_TOKEN);
    for (const auto& secret : all) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(logs.find(secret), std::string::npos) << "secret in clear: " << secret;
    }
  }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  TempDir home_;
  TempDir out_;
  TempDir backend_;
};

TEST_F(InstallE2ETest, InstallRegistersWritesTheUnitAndUninstallKeepsTheState) {
  std::string output = Run(R"(
start_idle_backend
ip link show v0 | awk '/link\/ether/ {print $2}' > "$OUT/mac.txt"
"$BIN" -service install > "$OUT/install.log" 2>&1; echo "install=$?"
stat -c 'mode=%a owner=%U' "$BIN"
cp /etc/systemd/system/com.tavik.supervisor-$VERSION.service "$OUT/unit.txt"
cp "$HOME_DIR/db.local" "$OUT/state-after-install.json"
"$BIN" -service install > "$OUT/install-again.log" 2>&1
"$BIN" -service start > "$OUT/start.log" 2>&1; echo "start=$?"
mkdir -p "$HOME_DIR/$VERSION" "$HOME_DIR/watched_files" "$HOME_DIR/1.0.0"
touch "$HOME_DIR/$VERSION/TavikSupervisorService" "$HOME_DIR/watched_files/update.txt" "$HOME_DIR/1.0.0/TavikSupervisorService"
"$BIN" -service uninstall > "$OUT/uninstall.log" 2>&1; echo "uninstall=$?"
[ -e /etc/systemd/system/com.tavik.supervisor-$VERSION.service ] && echo UNIT_LEFT
"$BIN" -service uninstall > "$OUT/uninstall-again.log" 2>&1
admin GET /state > "$OUT/backend-state.json"
collect_logs
)");
  EXPECT_NE(output.find("install=0\nmode=700 owner=root\nstart=0\nuninstall=0\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("UNIT_LEFT"), std::string::npos);

  // Registered: the state holds the backend's ID and the outbound interface's MAC address.
  json backend = ReadJSON(out_.Join("backend-state.json"));
  ASSERT_EQ(backend["supervisors"].size(), 1u) << backend.dump();
  json state = ReadJSON(out_.Join("state-after-install.json"));
  EXPECT_EQ(state["supervisor_id"], std::to_string(backend["supervisors"][0]["id"].get<int>()));
  EXPECT_EQ(state["mac_address"], Trim(ReadFile(out_.Join("mac.txt"))));
  EXPECT_EQ(backend["supervisors"][0]["mac_address"], state["mac_address"]);

  std::string unit = ReadFile(out_.Join("unit.txt"));
  EXPECT_NE(unit.find("ExecStart=" + out_.Join("installed/TavikSupervisorService") + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("WorkingDirectory=" + home_.path().string() + "\n"), std::string::npos);
  std::string install = ReadFile(out_.Join("install.log"));
  for (const char* line : {"Register Supervisor to the API", "Installing service",
                           "No v1 config file found", "Successfully executed install command"}) {
    EXPECT_NE(install.find(line), std::string::npos) << line << "\n" << install;
  }
  EXPECT_NE(ReadFile(out_.Join("install-again.log"))
                .find("failed to install service: Init already exists"),
            std::string::npos);

  const std::string service = "com.tavik.supervisor-" TAVIK_E2E_VERSION ".service";
  EXPECT_EQ(ReadFile(out_.Join("systemctl.txt")), "daemon-reload\nenable " + service + "\nstart " +
                                                      service + "\nstop " + service + "\ndisable " +
                                                      service + "\ndaemon-reload\nstop " + service +
                                                      "\ndisable " + service + "\n");

  // Removal: this version's folder and the trigger folder go; the state, logs and other versions
  // stay; a second removal fails at the service manager.
  EXPECT_FALSE(std::filesystem::exists(home_.Join(TAVIK_E2E_VERSION)));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("watched_files")));
  EXPECT_TRUE(std::filesystem::exists(home_.Join("1.0.0/TavikSupervisorService")));
  EXPECT_EQ(ReadFile(home_.Join("db.local")), ReadFile(out_.Join("state-after-install.json")));
  EXPECT_TRUE(std::filesystem::exists(home_.Join("logs")));
  EXPECT_NE(ReadFile(out_.Join("uninstall-again.log")).find("could not uninstall service: "),
            std::string::npos);
  ExpectNotLogged({});
}

TEST_F(InstallE2ETest, InstallStopsBeforeTheUnitWhenRegistrationFails) {
  std::string output = Run(R"(
start_idle_backend
admin POST /faults '{"endpoint": "registration", "status": 503}' > /dev/null
mkdir -p /Library/TavikAgent
echo '{"AGENT_SECRET_KEY": "v1-secret-key-0000001"}' > /Library/TavikAgent/agent-config-env.json
"$BIN" -service install > "$OUT/install.log" 2>&1; echo "install=$?"
[ -e /etc/systemd/system/com.tavik.supervisor-$VERSION.service ] && echo UNIT_WRITTEN
[ -e /Library/TavikAgent/agent-config-env.json ] && echo V1_CONFIG_KEPT
exit 0
)");
  EXPECT_NE(output.find("install=1"), std::string::npos) << output;  // the failure is reported
  EXPECT_EQ(output.find("UNIT_WRITTEN"), std::string::npos);
  EXPECT_NE(output.find("V1_CONFIG_KEPT"), std::string::npos);
  std::string install = ReadFile(out_.Join("install.log"));
  EXPECT_NE(install.find("failed to register supervisor: failed to register supervisor: 503"),
            std::string::npos)
      << install;
  EXPECT_EQ(install.find("Installing service"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out_.Join("systemctl.txt")));
}

TEST_F(InstallE2ETest, DeploymentKeyEnrolsAndStoresTheCredentialsOwnerOnly) {
  const std::string key = "Ddeployment-key-e2e-5d1c0a";
  std::string output = Run(R"(
start_idle_backend
# A host name with both kinds of quotes, in a namespace of its own.
unshare --uts bash -c 'printf "%s" "o'"'"'brien \"box\"" > /proc/sys/kernel/hostname
  exec "$BIN" -setdeploymentkey "$DKEY"' > "$OUT/deploy.log" 2>&1; echo "deploy=$?"
stat -c %a "$HOME_DIR/apps/agent/software.agent_secret_key" > "$OUT/mode.txt"
admin GET /state > "$OUT/backend-state.json"
admin GET '/requests?endpoint=enrolment' > "$OUT/enrolment.json"
admin GET '/requests?endpoint=key_request' > "$OUT/key-requests.json"
collect_logs
)",
                           {"DKEY=" + key});
  EXPECT_NE(output.find("deploy=0"), std::string::npos) << output;

  json backend = ReadJSON(out_.Join("backend-state.json"));
  ASSERT_EQ(backend["agents"].size(), 1u) << backend.dump();
  const json& agent = backend["agents"][0];
  EXPECT_EQ(agent["deployment_key"], key);
  EXPECT_EQ(agent["name"], "o_brien _box_");
  const std::string id = std::to_string(agent["agent_id"].get<int64_t>());
  ASSERT_EQ(agent["keys"].size(), 1u);
  const std::string agent_key = agent["keys"][0];

  json requests = ReadJSON(out_.Join("key-requests.json"))["requests"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v1/agent/install/" + id + "/key/");
  EXPECT_EQ(ReadJSON(out_.Join("enrolment.json"))["requests"][0]["json"]["name"], "o_brien _box_");

  json state = ReadJSON(home_.Join("db.local"));
  EXPECT_EQ(state["deployment_key"], key);
  EXPECT_EQ(state["env"], "DEV");
  EXPECT_EQ(state["apps"]["agent"]["id"], id);
  EXPECT_EQ(state["apps"]["agent"]["secret_key"], agent_key);
  EXPECT_EQ(ReadFile(home_.Join("apps/agent/software.agent_secret_key")), agent_key);
  EXPECT_EQ(Trim(ReadFile(out_.Join("mode.txt"))), "600");
  EXPECT_EQ(ReadFile(home_.Join("watched_files/update.txt")), "force_update");

  std::string log = ReadFile(out_.Join("deploy.log"));
  EXPECT_NE(log.find("Agent 'o_brien _box_' with ID '" + id + "' deployed"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Secret key set successfully."), std::string::npos);
  EXPECT_NE(log.find("Setting deployment key: " + std::string(key.size() - 5, '*') +
                     key.substr(key.size() - 5)),
            std::string::npos);
  ExpectNotLogged({key, agent_key});
}

TEST_F(InstallE2ETest, EnrolmentMakesTheRunningServicePollAtOnce) {
  const std::string key = "Ddeployment-key-e2e-77e0b2";
  std::string output = Run(R"(
start_idle_backend
# A long interval: only the trigger can explain a second poll within the test's time.
config '{"applications": {}, "next_request_interval_sec": 3600}'
"$BIN" > "$OUT/service.log" 2>&1 & pid=$!
# The first cycle ends before the command runs, so that nothing of it saves over the command's state.
wait_for "Next request interval" "$OUT/service.log"
"$BIN" -setdeploymentkey "$DKEY" > "$OUT/deploy.log" 2>&1
admin GET '/requests?endpoint=configuration&min=2' > "$OUT/configuration.json" || echo "NO_SECOND_POLL"
kill -TERM $pid; wait $pid; echo "service=$?"
admin GET /state > "$OUT/backend-state.json"
collect_logs
)",
                           {"DKEY=" + key});
  EXPECT_EQ(output.find("NO_SECOND_POLL"), std::string::npos) << output;
  EXPECT_NE(output.find("service=0"), std::string::npos) << output;

  json polls = ReadJSON(out_.Join("configuration.json"))["requests"];
  ASSERT_EQ(polls.size(), 2u) << polls.dump();
  EXPECT_EQ(polls[0]["json"]["request_reason"], "starting");
  EXPECT_EQ(polls[1]["json"]["request_reason"], "external_trigger");
  // The poll reports the agent that the command stored.
  json backend = ReadJSON(out_.Join("backend-state.json"));
  ASSERT_EQ(backend["agents"].size(), 1u) << backend.dump();
  const std::string agent_key = backend["agents"][0]["keys"][0];
  EXPECT_EQ(polls[1]["json"]["applications"]["agent"]["secret_key"], agent_key) << polls[1].dump();
  ExpectNotLogged({key, agent_key});
}

TEST_F(InstallE2ETest, AgentIDWithDevPrefixThenASecondRunChangesNothing) {
  TempDir env_home;
  const std::string env_key = "env-secret-key-77aa0c3e";
  std::string output = Run(R"(
start_idle_backend
"$BIN" -setagentid d42 > "$OUT/first.log" 2>&1
cp "$HOME_DIR/db.local" "$OUT/state-first.json"
cp "$HOME_DIR/apps/agent/software.agent_secret_key" "$OUT/credentials-first"
rm "$HOME_DIR/watched_files/update.txt"
"$BIN" -setagentid d42 > "$OUT/second.log" 2>&1
admin GET /requests > "$OUT/requests.json"
admin GET /state > "$OUT/backend-state.json"
# The key from the environment: neither the file nor the backend is asked.
TAVIK_HOME="$ENV_HOME" AGENT_SECRET_KEY="$ENV_KEY" "$BIN" -setagentid 43 > "$OUT/env.log" 2>&1
admin GET /requests > "$OUT/requests-after-env.json"
EXTRA_LOGS="$ENV_HOME/logs/*" collect_logs
)",
                           {"ENV_HOME=" + env_home.path().string(), "ENV_KEY=" + env_key});
  (void)output;

  json backend = ReadJSON(out_.Join("backend-state.json"));
  ASSERT_EQ(backend["agents"].size(), 1u) << backend.dump();
  EXPECT_EQ(backend["agents"][0]["agent_id"], 42);
  const std::string issued = backend["agents"][0]["keys"][0];

  json first = ReadJSON(out_.Join("state-first.json"));
  EXPECT_EQ(first["env"], "DEV");
  EXPECT_EQ(first["apps"]["agent"]["id"], "42");
  EXPECT_EQ(first["apps"]["agent"]["secret_key"], issued);
  EXPECT_EQ(ReadFile(out_.Join("credentials-first")), issued);

  // The second run is refused and leaves state, credentials and trigger alone, withdrawing nothing.
  std::string second = ReadFile(out_.Join("second.log"));
  EXPECT_NE(second.find("Failed to associate agent with to the supervisor 'initializing "
                        "credentials: secret key already set for agent ID: 42'"),
            std::string::npos)
      << second;
  EXPECT_EQ(ReadFile(home_.Join("db.local")), ReadFile(out_.Join("state-first.json")));
  EXPECT_EQ(ReadFile(home_.Join("apps/agent/software.agent_secret_key")), issued);
  EXPECT_FALSE(std::filesystem::exists(home_.Join("watched_files/update.txt")));
  json requests = ReadJSON(out_.Join("requests.json"))["requests"];
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0]["endpoint"], "key_request");
  EXPECT_EQ(requests[0]["path"], "/api/v1/agent/install/42/key/");

  EXPECT_EQ(ReadJSON(out_.Join("requests-after-env.json"))["requests"].size(), 1u);
  json env_state = ReadJSON(env_home.Join("db.local"));
  EXPECT_EQ(env_state["apps"]["agent"]["id"], "43");
  EXPECT_EQ(env_state["apps"]["agent"]["secret_key"], env_key);
  std::string env_log = ReadFile(out_.Join("env.log"));
  EXPECT_NE(env_log.find("Using secret key from AGENT_SECRET_KEY env var"), std::string::npos)
      << env_log;
  EXPECT_EQ(env_log.find("Secret key file"), std::string::npos);
  ExpectNotLogged({issued, env_key});
}

TEST_F(InstallE2ETest, FirstGenerationInstallationIsMigratedAndRemoved) {
  const std::string v1_key = "v1-agent-secret-key-93fe11";
  std::string output = Run(R"(
start_idle_backend
mkdir -p /Library/TavikAgent
printf '{"AGENT_SECRET_KEY": "%s", "TAVIK_ENV": "DEV", "API_URL": "x"}' "$V1_KEY" > /Library/TavikAgent/agent-config-env.json
printf 'quarel\000database' > /Library/TavikAgent/tavik-quarel-data.db
"$BIN" -service install > "$OUT/install.log" 2>&1; echo "install=$?"
[ -e /Library/TavikAgent/agent-config-env.json ] && echo V1_CONFIG_LEFT
[ -e /Library/TavikAgent/tavik-quarel-data.db ] && echo V1_DB_IN_PLACE
# At the next service start a failing first-generation uninstaller leads to removing its job.
printf '#!/bin/sh\nexit 3\n' > /Library/TavikAgent/uninstall
chmod +x /Library/TavikAgent/uninstall
"$BIN" > "$OUT/service.log" 2>&1 & pid=$!
wait_for "remove com.tavik.agent" "$OUT/launchctl.txt"
kill -TERM $pid; wait $pid; echo "service=$?"
collect_logs
)",
                           {"V1_KEY=" + v1_key});
  EXPECT_NE(output.find("install=0"), std::string::npos) << output;
  EXPECT_EQ(output.find("V1_CONFIG_LEFT"), std::string::npos);
  EXPECT_NE(output.find("V1_DB_IN_PLACE"), std::string::npos);
  EXPECT_NE(output.find("service=0"), std::string::npos);

  json state = ReadJSON(home_.Join("db.local"));
  EXPECT_EQ(state["env"], "DEV");
  EXPECT_EQ(state["apps"]["agent"]["secret_key"], v1_key);
  EXPECT_EQ(state["apps"]["agent"]["version"], "unknown");
  EXPECT_EQ(state["apps"]["agent"]["id"], "");
  EXPECT_FALSE(state["supervisor_id"].get<std::string>().empty());
  EXPECT_EQ(ReadFile(home_.Join("tavik-quarel-data.db")), std::string("quarel\0database", 15));

  std::string service = ReadFile(out_.Join("service.log"));
  EXPECT_NE(service.find("Failed to run uninstaller: exit status 3, trying to delete service"),
            std::string::npos)
      << service;
  EXPECT_EQ(ReadFile(out_.Join("launchctl.txt")), "remove com.tavik.agent\n");
  ExpectNotLogged({v1_key});
}

}  // namespace
}  // namespace tavik
