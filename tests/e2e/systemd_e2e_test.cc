// The real executable under the real service manager: Debian's systemd booted as PID 1 of nested
// namespaces inside the sandbox (testing/systemd_sandbox.sh), the real systemctl, and the
// development backend reachable on 127.0.0.1. Installation, readiness, the status line, restarts
// after a kill, stop and removal, the watchdog restart of a hung update loop, and the self-upgrade
// with its rollback, each as systemd itself reports it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sandbox;
using testing::TempDir;

// The file's own helpers after the shared ones. $W is the test's work directory (what the test
// inspects afterwards), $H the supervisor's home. The backend listens on a fixed port: the sandbox
// has its own network namespace, which the booted systemd shares.
constexpr char kSystemdPrelude[] = R"sh(
set -u
source "$SYSTEMD_SANDBOX"
await() {  # await <seconds> <shell condition>
  local end=$((SECONDS + $1))
  until eval "$2"; do
    [ $SECONDS -ge $end ] && fail "timed out after $1 s waiting for: $2"
    sleep 0.05
  done
}
now_ms() { date +%s%3N; }
label() { echo "com.tavik.supervisor-$1"; }
show() { sd systemctl show -p "$1" --value "$(label $2).service"; }   # show <property> <version>
main_pid() { show MainPID $1; }
agents() { sd pgrep -x tavik-agent | tr '\n' ' '; }
own_agent() { sd pgrep -x -P "$1" tavik-agent; }
# install_exe <executable> <version>: the version's folder and the link, as an installation
# leaves them.
install_exe() {
  mkdir -p $H/$2
  cp "$1" $H/$2/TavikSupervisorService
  ln -sfn $H/$2/TavikSupervisorService $H/TavikSupervisorService
}
# The agent's record with a key the backend issued, so that its default instructions install
# and run the demo agent.
store_agent_record() {
  local key
  key=$(agent_key 1001) || fail "no agent key"
  agent_record 1001 "$key" > $H/db.local
}
# A command run inside systemd's namespaces. The executable ends with status 0 also after a
# failed command, so its log tells: fails when it reports one. Every output goes to $W/cli.log.
cli() {
  sd $H/TavikSupervisorService "$@" > $W/cli.out 2>&1
  local rc=$?
  cat $W/cli.out >> $W/cli.log
  [ $rc = 0 ] && ! grep -q "Failed to control service" $W/cli.out
}

export DEMO_AGENT_LOG=$W/agent.log
mkdir -p $H
start_backend $W/backend --http-port 8080 --agent-version 1.0.0 ${BACKEND_FLAGS:-}
config '{"applications": {}, "next_request_interval_sec": 3600}'
# A test's own set-up that systemd must see (mounts), defined before this prelude.
if declare -F before_boot > /dev/null; then before_boot; fi
boot_systemd $W || exit 0
trap halt_systemd EXIT
# The service's environment comes from the service manager.
sd systemctl set-environment TAVIK_API_BASE_URL=$TAVIK_API_BASE_URL \
  TAVIK_DOWNLOAD_BASE_URL=$TAVIK_DOWNLOAD_BASE_URL TAVIK_ROLLBAR_ENDPOINT=$TAVIK_ROLLBAR_ENDPOINT \
  DEMO_AGENT_LOG=$DEMO_AGENT_LOG
)sh";

class SystemdE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
    if (::access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "nsenter is missing";
  }
  void TearDown() override {
    // The script halts its systemd; after a time-out the sandbox was killed instead, which ends
    // every process in it but leaves the cgroups behind.
    if (!std::filesystem::exists(work_.path() / "cgroups.txt")) return;
    Sandbox cleanup("source \"$SYSTEMD_SANDBOX\"; cleanup_cgroups \"$W\"", Env(), false);
    cleanup.Wait(60s);
  }
  std::vector<std::string> Env() const {
    return {"W=" + work_.path().string(),
            "H=" + home_.path().string(),
            "SYSTEMD_SANDBOX=" TAVIK_E2E_SYSTEMD_SANDBOX,
            "SQUID_SH=" TAVIK_E2E_SQUID,
            "BIN=" TAVIK_E2E_SUPERVISOR,
            "PRODUCT_BIN=" TAVIK_E2E_PRODUCT_SUPERVISOR,
            "DEVBACKEND=" TAVIK_E2E_DEVBACKEND,
            "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY,
            "VER=" TAVIK_E2E_VERSION,
#ifdef TAVIK_E2E_FROM_SUPERVISOR
            "FROM_BIN=" TAVIK_E2E_FROM_SUPERVISOR,
            "OLD=" TAVIK_E2E_FROM_VERSION,
            "TS_BIN=" TAVIK_E2E_TEST_SETTINGS_SUPERVISOR,
#endif
            "TAVIK_HOME=",
            "NOTIFY_SOCKET=",
            "AGENT_SECRET_KEY="};
  }
  // Runs the script; false (and the test is skipped) when systemd cannot boot here. `pre` runs
  // before the prelude: it may set BACKEND_FLAGS and define before_boot.
  bool Run(const std::string& body, std::chrono::seconds timeout = 240s,
           const std::string& pre = "") {
    Sandbox sb(testing::kE2EPrelude + pre + std::string(kSystemdPrelude) + body + "\necho DONE\n",
               Env());
    auto rc = sb.Wait(timeout);
    output_ = sb.Output();
    std::smatch m;
    if (std::regex_search(output_, m, std::regex("SYSTEMD_UNAVAILABLE: ([^\n]*)"))) {
      skip_reason_ = "systemd cannot boot in the sandbox: " + m[1].str();
      return false;
    }
    EXPECT_EQ(rc, 0) << output_ << Logs();
    EXPECT_NE(output_.find("DONE"), std::string::npos) << output_ << Logs();
    return true;
  }
  // What the supervisors and the command runs logged, for failure messages.
  std::string Logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_.path() / "logs", ec)) {
      out += "\n--- " + e.path().filename().string() + ":\n" + ReadFile(e.path());
    }
    out += "\n--- command runs:\n" + Work("cli.log");
    return out;
  }
  std::string Work(const std::string& name) const { return ReadFile(work_.path() / name); }
  // The figure "<name> <number>" the script printed, or -1.
  long Figure(const std::string& name) const {
    std::smatch m;
    if (!std::regex_search(output_, m, std::regex(name + " (-?[0-9]+)"))) return -1;
    return std::stol(m[1].str());
  }
  std::string Log(const std::string& version) const {
    return ReadFile(home_.path() / ("logs/tavik-supervisor-" + version + ".log"));
  }

  TempDir work_;
  TempDir home_;
  std::string output_;
  std::string skip_reason_;
};

#define RUN_OR_SKIP(...)                                 \
  do {                                                   \
    if (!Run(__VA_ARGS__)) GTEST_SKIP() << skip_reason_; \
  } while (0)

// Installation writes and enables the unit; start returns only once the service said it is ready;
// the status line tells the last poll; the service's standard output and error reach the two log
// files: the product build, which has no error-tracking token, reports its refusal there.
TEST_F(SystemdE2ETest, InstallStartReadinessStatusAndLogFiles) {
  RUN_OR_SKIP(R"sh(
LABEL=$(label $VER)
install_exe "$BIN" $VER
cli -service install || fail install
cp /etc/systemd/system/$LABEL.service $W/unit.txt
sd systemctl is-enabled $LABEL.service > $W/enabled.txt

# The product build has no error-tracking token: its update loop refuses to start, and the report
# goes to the standard error output.
cp "$PRODUCT_BIN" $H/$VER/TavikSupervisorService
cli -service start || true
wait_for "invalid rollbar token" /var/log/$LABEL.err.log
cli -service stop || fail "stop the product build"
sd systemctl reset-failed $LABEL.service 2>/dev/null  # after systemd's start limit
cp /var/log/$LABEL.err.log $W/product-err.log
rm -f /var/log/$LABEL.* $H/logs/*

cp "$BIN" $H/$VER/TavikSupervisorService
t0=$(now_ms)
cli -service start || fail start
t1=$(now_ms)
# Taken at once: start has returned, so the service is ready already.
cp $H/logs/tavik-supervisor-$VER.log $W/log-at-start.txt
sd systemctl show -p Type -p NotifyAccess -p WatchdogUSec -p ActiveState -p SubState \
  $LABEL.service | sort > $W/show-at-start.txt
echo "start_to_ready_ms $((t1 - t0))"
[ "$(main_pid $VER)" -gt 0 ] || fail "no MainPID"
await 30 '[[ "$(show StatusText $VER)" == "Last poll "* ]]'
show StatusText $VER > $W/status.txt
sd systemctl status $LABEL.service > $W/systemctl-status.txt 2>&1
cli -service stop || fail stop
cp /var/log/$LABEL.out.log $W/out.log
)sh");

  EXPECT_NE(Work("product-err.log").find("invalid rollbar token"), std::string::npos)
      << Work("product-err.log");
  const std::string unit = Work("unit.txt");
  for (const char* line :
       {"\nType=notify\n", "\nNotifyAccess=main\n", "\nWatchdogSec=600\n", "\nRestart=always\n",
        "\nKillMode=process\n", "\nExecStart=", "/TavikSupervisorService\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
  }
  EXPECT_EQ(Work("enabled.txt"), "enabled\n");
  EXPECT_EQ(Work("show-at-start.txt"),
            "ActiveState=active\nNotifyAccess=main\nSubState=running\nType=notify\n"
            "WatchdogUSec=10min\n");
  EXPECT_NE(Work("log-at-start.txt").find("Service manager notified: ready"), std::string::npos)
      << Work("log-at-start.txt");
  std::cout << "start_to_ready_ms " << Figure("start_to_ready_ms") << std::endl;

  std::string status = Work("status.txt");
  EXPECT_TRUE(std::regex_match(
      status, std::regex("Last poll [0-9-]+ [0-9:]+ ok, next poll [0-9-]+ [0-9:]+; "
                         "agent not installed\n")))
      << status;
  EXPECT_NE(Work("systemctl-status.txt").find("Status: \"Last poll "), std::string::npos)
      << Work("systemctl-status.txt");
  EXPECT_NE(Work("out.log").find("Service manager notified: ready"), std::string::npos)
      << Work("out.log");
}

// A killed service is started again; the agent, in its own process group, outlives it, and once
// the new process has converged exactly one agent runs, its own. Restart, stop (which stops the
// agent, well within systemd's stop time-out) and removal, as systemd sees them. The agent never
// inherits the service manager's variables.
TEST_F(SystemdE2ETest, KillRestartStopAndUninstallWithTheAgent) {
  RUN_OR_SKIP(R"sh(
LABEL=$(label $VER)
install_exe "$BIN" $VER
store_agent_record
config '{"applications": {"agent": {"action_type": "install", "version": "1.0.0", "checksum": "auto"}}, "next_request_interval_sec": 3600}'
cli -service install || fail install
cli -service start || fail start
main=$(main_pid $VER)
await 60 'own_agent $main > /dev/null'
agent=$(own_agent $main)
wait_for "environment names:" $DEMO_AGENT_LOG
grep "environment names:" $DEMO_AGENT_LOG | tail -1 > $W/agent-env.txt
await 30 '[[ "$(show StatusText $VER)" == *"; agent 1.0.0 Running" ]]'

sd kill -KILL $main
await 30 '[ "$(main_pid $VER)" != "$main" ]'
sd kill -0 $agent && echo "AGENT_OUTLIVED_SUPERVISOR"
await 30 '[ "$(main_pid $VER)" -gt 0 ]'
main2=$(main_pid $VER)
echo "restarts $(show NRestarts $VER)"
await 60 '[ "$(agents)" = "$(own_agent $main2) " ]'
echo "agents_after_kill $(agents | wc -w)"

cli -service restart || fail restart
main3=$(main_pid $VER)
[ "$main3" -gt 0 ] && [ "$main3" != "$main2" ] && echo RESTARTED
await 60 '[ -n "$(agents)" ] && [ "$(agents)" = "$(own_agent $main3) " ]'

t0=$(now_ms)
cli -service stop || fail stop
echo "stop_ms $(( $(now_ms) - t0 ))"
echo "after_stop $(show ActiveState $VER) $(show Result $VER) agents=[$(agents)]"

cli -service uninstall || fail uninstall
[ -e /etc/systemd/system/$LABEL.service ] && echo UNIT_LEFT
echo "after_uninstall $(show LoadState $VER) [$(show UnitFileState $VER)]"
)sh");

  EXPECT_NE(output_.find("AGENT_OUTLIVED_SUPERVISOR"), std::string::npos) << output_;
  EXPECT_EQ(Figure("restarts"), 1) << output_;
  EXPECT_EQ(Figure("agents_after_kill"), 1) << output_;
  EXPECT_NE(output_.find("RESTARTED"), std::string::npos) << output_;
  EXPECT_NE(output_.find("after_stop inactive success agents=[]"), std::string::npos) << output_;
  long stop_ms = Figure("stop_ms");
  EXPECT_GE(stop_ms, 0);
  EXPECT_LT(stop_ms, 45000) << "systemd's stop time-out is 90 s; the service's own bound 40 s";
  EXPECT_EQ(output_.find("UNIT_LEFT"), std::string::npos) << output_;
  EXPECT_NE(output_.find("after_uninstall not-found []"), std::string::npos) << output_;
  const std::string env = Work("agent-env.txt");
  EXPECT_NE(env.find("AGENT_ID"), std::string::npos) << env;
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
    EXPECT_EQ(env.find(name), std::string::npos) << name << " reached the agent: " << env;
  }
}

// What the running service goes by is its process's environment: a proxy that only the service
// manager's own environment gives (as DefaultEnvironment= or a drop-in elsewhere would), which
// the unit does not name, is what -status shows; and -diagnostics, as root beside the running
// service, bundles the unit and systemd's view (the journal where journald runs) with the proxy's
// password masked.
TEST_F(SystemdE2ETest, StatusShowsTheRunningServicesOwnProxy) {
  RUN_OR_SKIP(R"sh(
LABEL=$(label $VER)
install_exe "$BIN" $VER
clean() {
  sd env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TAVIK_API_BASE_URL=$TAVIK_API_BASE_URL \
    TAVIK_DOWNLOAD_BASE_URL=$TAVIK_DOWNLOAD_BASE_URL $H/TavikSupervisorService "$@"
}
clean -service install > $W/install.txt 2>&1 || fail "install: $(cat $W/install.txt)"
sd systemctl set-environment HTTPS_PROXY=http://mgr:mgr-s3cret@manager-proxy.invalid:3128
cli -service start || fail start
grep -c PROXY /etc/systemd/system/$LABEL.service > $W/unit-proxies.txt
main=$(main_pid $VER)
clean -status > $W/status.txt
clean -diagnostics -out $W/d.tar.gz > $W/diag.txt; echo "diag=$?"
mkdir $W/x && tar -xzf $W/d.tar.gz -C $W/x && echo EXTRACTED
B=$(echo $W/x/*)
for f in service/$LABEL.service service/systemctl-show.txt service/journal.txt commands/status.json; do
  [ -s "$B/$f" ] && echo "HAS $f"
done
grep -rl mgr-s3cret $W/x $W/status.txt > $W/leaks.txt
sed -n '/^Not collected:/,$p' $B/manifest.txt
cli -service stop || fail stop
echo "main $main"
)sh");
  EXPECT_EQ(Work("unit-proxies.txt"), "0\n");
  const std::string status = Work("status.txt");
  EXPECT_NE(status.find("from the running service (PID " + std::to_string(Figure("main")) +
                        "): HTTPS_PROXY=http://****:****@manager-proxy.invalid:3128\n"),
            std::string::npos)
      << status;
  EXPECT_NE(output_.find("diag=0"), std::string::npos) << output_;
  for (const std::string f : {"service/com.tavik.supervisor-" TAVIK_E2E_VERSION ".service",
                              "service/systemctl-show.txt", "commands/status.json"}) {
    EXPECT_NE(output_.find("HAS " + f), std::string::npos) << f << output_;
  }
  // The sandbox's systemd runs no journald: the manifest says so instead.
  EXPECT_TRUE(output_.find("HAS service/journal.txt") != std::string::npos ||
              output_.find("the journal: journald does not run here") != std::string::npos)
      << output_;
  EXPECT_EQ(Work("leaks.txt"), "") << "the password is in these files";
}

// Installed from an environment whose HTTPS_PROXY names the network's proxy (squid, the only way
// to the backend's names: the host itself cannot resolve them), the service registers, polls and
// downloads the agent through it. Without credentials the variables are Environment= lines as
// systemd reads them; with a password they live in a file only root reads, named by the unit, and
// the password shows nowhere else: not in the unit, systemd's view of it, the logs, -status or
// -check, which report the proxy from the running service's environment when run from a clean
// environment.
TEST_F(SystemdE2ETest, InstallCarriesTheProxyToTheService) {
  const std::string pre = R"sh(
BACKEND_FLAGS="--tls --https-port 8443 --tls-name api.tavik.test --tls-name downloads.tavik.test"
before_boot() {
  source "$SQUID_SH"
  squid_host net 127.0.0.1 api.tavik.test downloads.tavik.test
  start_squid net 3128
  # The service trusts the backend's CA; the names resolve at the proxy only.
  mount --bind $W/backend/certs/ca.pem /etc/ssl/certs/ca-certificates.crt
}
)sh";
  RUN_OR_SKIP(R"sh(
LABEL=$(label $VER)
API_URL=https://api.tavik.test:8443/api/v1
DL_URL=https://downloads.tavik.test:8443/download
sd systemctl set-environment TAVIK_API_BASE_URL=$API_URL TAVIK_DOWNLOAD_BASE_URL=$DL_URL
export TAVIK_API_BASE_URL=$API_URL TAVIK_DOWNLOAD_BASE_URL=$DL_URL
install_exe "$BIN" $VER
store_agent_record
config '{"applications": {"agent": {"action_type": "install", "version": "1.0.0", "checksum": "auto"}}, "next_request_interval_sec": 3600}'
clean() {
  sd env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TAVIK_API_BASE_URL=$API_URL \
    TAVIK_DOWNLOAD_BASE_URL=$DL_URL $H/TavikSupervisorService "$@"
}

# Without credentials: Environment= lines, as systemd reads them.
HTTPS_PROXY=http://127.0.0.1:3128 NO_PROXY='localhost, .corp.example,10.0.0.0/8' \
  https_proxy='http://127.0.0.1:3128/%41' cli -service install || fail "install without credentials"
cp /etc/systemd/system/$LABEL.service $W/unit-plain.txt
show Environment $VER > $W/environment-plain.txt
cli -service uninstall || fail "uninstall"
install_exe "$BIN" $VER  # removal took the version's folder

# With credentials: the environment file.
HTTPS_PROXY=http://tavik:s3cr3t-pw@127.0.0.1:3128 cli -service install || fail "install with credentials"
cp /etc/systemd/system/$LABEL.service $W/unit-secret.txt
stat -c '%a %U' /etc/systemd/system/$LABEL.env > $W/env-file-mode.txt
show Environment $VER > $W/environment-secret.txt
# The two installations registered through the proxy (squid logs a tunnel when it closes).
wait_for "CONNECT api.tavik.test:8443" $SQUID_LOG 10 2
cli -service start || fail start
main=$(main_pid $VER)
await 60 'own_agent $main > /dev/null'
await 30 '[[ "$(show StatusText $VER)" == *"; agent 1.0.0 Running" ]]'
sd cat /proc/$main/environ | tr '\0' '\n' | grep -i proxy > $W/service-env.txt
# The service's own tunnels close when it stops: its polls and the agent's download.
cli -service stop || fail stop
wait_for "CONNECT api.tavik.test:8443" $SQUID_LOG 10 3
wait_for "CONNECT downloads.tavik.test:8443" $SQUID_LOG 10
cp $SQUID_LOG $W/access.log
admin GET "/requests?endpoint=configuration" | jq '.requests | length' > $W/polls.txt
cli -service start || fail "start again"
clean -status > $W/status.txt
clean -check > $W/check.txt
echo "check exit=$?"
clean -check -json > $W/check.json
grep -rl s3cr3t-pw $H /var/log/$LABEL.* $W/unit-secret.txt $W/environment-secret.txt \
  $W/status.txt $W/check.txt $W/check.json > $W/leaks.txt
cli -service uninstall || fail "uninstall"
[ -e /etc/systemd/system/$LABEL.env ] && echo ENV_FILE_LEFT
)sh",
              240s, pre);

  const std::string plain = Work("unit-plain.txt");
  EXPECT_NE(plain.find("\nEnvironment=\"HTTPS_PROXY=http://127.0.0.1:3128\"\n"
                       "Environment=\"https_proxy=http://127.0.0.1:3128/%%41\"\n"
                       "Environment=\"NO_PROXY=localhost, .corp.example,10.0.0.0/8\"\n"),
            std::string::npos)
      << plain;
  EXPECT_EQ(Work("environment-plain.txt"),
            "HTTPS_PROXY=http://127.0.0.1:3128 https_proxy=http://127.0.0.1:3128/%41 "
            "\"NO_PROXY=localhost, .corp.example,10.0.0.0/8\"\n");

  const std::string unit = Work("unit-secret.txt");
  EXPECT_NE(unit.find("\nEnvironmentFile=/etc/systemd/system/com.tavik.supervisor-" +
                      std::string(TAVIK_E2E_VERSION) + ".env\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(Work("env-file-mode.txt"), "600 root\n");
  EXPECT_EQ(Work("environment-secret.txt"), "\n");
  EXPECT_EQ(Work("service-env.txt"), "HTTPS_PROXY=http://tavik:s3cr3t-pw@127.0.0.1:3128\n");
  EXPECT_EQ(Work("leaks.txt"), "") << "the password is in these files";
  EXPECT_NE(Log(TAVIK_E2E_VERSION)
                .find("Service environment: HTTPS_PROXY=http://****:****@127.0.0.1:3128 (in "
                      "/etc/systemd/system/"),
            std::string::npos);
  EXPECT_EQ(output_.find("ENV_FILE_LEFT"), std::string::npos) << output_;

  // Registration (by the installations), polls and the agent's download went through the proxy:
  // the log as it was before -check ran.
  const std::string log = Work("access.log");
  EXPECT_NE(log.find(" CONNECT api.tavik.test:8443 "), std::string::npos) << log;
  EXPECT_NE(log.find(" CONNECT downloads.tavik.test:8443 "), std::string::npos) << log;
  EXPECT_GE(std::stoi("0" + Work("polls.txt")), 1) << "polls that reached the backend";
  std::cout << "--- squid's access log:\n" << log << std::flush;

  const std::string status = Work("status.txt");
  // The service runs: what it goes by is its process's own environment.
  EXPECT_NE(status.find("Proxy:        API via http://****:****@127.0.0.1:3128 (HTTPS_PROXY)\n"
                        "              downloads via http://****:****@127.0.0.1:3128 "
                        "(HTTPS_PROXY)\n"
                        "              from the running service (PID "),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("): HTTPS_PROXY=http://****:****@127.0.0.1:3128\n"), std::string::npos)
      << status;
  EXPECT_NE(output_.find("check exit=0"), std::string::npos) << output_ << Work("check.txt");
  EXPECT_NE(Work("check.txt")
                .find("via http://****:****@127.0.0.1:3128 (HTTPS_PROXY), from the "
                      "running service's environment (PID "),
            std::string::npos)
      << Work("check.txt");
  std::cout << "--- -check:\n"
            << Work("check.txt") << "--- -check -json:\n"
            << Work("check.json") << std::flush;
}

// A forced reinstallation whose new executable cannot run as the service (its command line works,
// but as the service it exits 1 at once) is rolled back by the start hook the watcher left with
// systemd, also when the watcher is killed right after its restart: at the third start the
// previous executable is put back, runs again as the service, polls, and its agent runs; the
// repeated instruction does not reinstall the rejected executable again.
TEST_F(SystemdE2ETest, ForcedReinstallThatNeverStartsIsRolledBack) {
  RUN_OR_SKIP(R"sh(
fail_diagnostics() { tail -n 60 $LOG; sd systemctl status $LABEL.service; ls -la $H/$VER; }
LABEL=$(label $VER) LOG=$H/logs/tavik-supervisor-$VER.log
install_exe "$BIN" $VER
store_agent_record
agent='"agent": {"action_type": "install", "version": "1.0.0", "checksum": "auto"}'
config "{\"applications\": {$agent}, \"next_request_interval_sec\": 3600}"
cli -service install || fail install
cli -service start || fail start
main=$(main_pid $VER)
await 60 'own_agent $main > /dev/null'

# The installer's executable: the product's command line, and a service that exits at once.
bad=$(printf '#!/bin/sh\n[ "$1" = -service ] && TAVIK_HOME=%s exec %s "$@"\nexit 1\n' "$H" "$BIN")
admin POST /installers "$(jq -n --arg v $VER --arg s "$bad" '{version: $v, script: $s}')" > /dev/null
config "{\"applications\": {$agent, \"supervisor\": {\"action_type\": \"install\", \"version\": \"$VER\", \"checksum\": \"auto\", \"force_install\": true}}, \"next_request_interval_sec\": 3600}"
t0=$(now_ms) end=$((SECONDS + 90))
trigger $H
await 30 '! cmp -s $H/$VER/TavikSupervisorService "$BIN"'
# The watcher dies once it has restarted the service: the way back must not need it.
wait_for "Waiting for the restarted service to confirm" $LOG 30
watcher=$(sd pgrep -f -- "-watchreinstall")
[ -e /etc/systemd/system/$LABEL.service.d/reinstall-rollback.conf ] && echo HOOK_SET
sd kill -KILL $watcher
# The previous executable runs again as the service, polled, and its agent runs.
restored() {
  p=$(main_pid $VER)
  [ "$p" -gt 0 ] && [ "$p" != "$main" ] && sd cmp -s /proc/$p/exe "$BIN" &&
    grep -q "\[$p\] Daemon: Next request interval" $LOG && own_agent $p > /dev/null
}
until restored; do
  [ $SECONDS -ge $end ] && fail "the previous executable does not serve again 90 s after the trigger"
  sleep 0.5
done
echo "restored_ms $(( $(now_ms) - t0 ))"
# The restored service removes the hook its dead watcher left.
await 10 '[ ! -e /etc/systemd/system/$LABEL.service.d/reinstall-rollback.conf ]'
wait_for "[$p] Supervisor: Version $VER: this installer's executable did not start" $LOG 30
echo "after: $(show ActiveState $VER) $([ "$(main_pid $VER)" = "$p" ] && echo same) agents=$(agents | wc -w) watchers=$(sd pgrep -f watchreinstall | wc -l)"
ls -A $H/$VER > $W/version_dir.txt
cmp -s $H/$VER/TavikSupervisorService "$BIN" && echo PREVIOUS_IN_PLACE
grep -h "Killing orphaned supervisor process" $LOG > $W/kills.txt
)sh");

  EXPECT_NE(output_.find("after: active same agents=1 watchers=0\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find("PREVIOUS_IN_PLACE"), std::string::npos) << output_;
  EXPECT_EQ(Work("version_dir.txt"), "TavikSupervisorService\nTavikSupervisorService.rejected\n");
  EXPECT_EQ(Work("kills.txt"), "") << Logs();  // the watcher is never taken for an orphan
  EXPECT_NE(output_.find("HOOK_SET"), std::string::npos) << output_;
  EXPECT_NE(Log(TAVIK_E2E_VERSION).find("was started 3 times without confirming"),
            std::string::npos)
      << Logs();
  long restored_ms = Figure("restored_ms");
  EXPECT_LT(restored_ms, 30000) << output_;  // not the watcher's 60 s: it is dead
  std::cout << "restored_ms " << restored_ms << std::endl;
}

// An operator runs the executable by hand (in the foreground, as the service) while the unit
// starts beside it: the unit's process idles, ready; once the hand-run process ends, it takes
// over within moments and polls, still the unit's main process.
TEST_F(SystemdE2ETest, UnitTakesOverFromAnEndedHandRunProcess) {
  RUN_OR_SKIP(R"sh(
fail_diagnostics() { tail -n 30 $H/logs/*.log $W/hand.log; sd systemctl status $(label $VER).service; }
LOG=$H/logs/tavik-supervisor-$VER.log
install_exe "$BIN" $VER
cli -service install || fail install
sd $H/TavikSupervisorService > $W/hand.log 2>&1 &
hand_job=$!
wait_for "Daemon: Next request interval" $LOG 30
cli -service start || fail start
await 10 '[[ "$(show StatusText $VER)" == "Idle: "* ]]'
show StatusText $VER > $W/idle-status.txt
unit_pid=$(main_pid $VER)
hand_pid=$(sed -n 's/.*(PID \([0-9]*\)).*/\1/p' $W/idle-status.txt)
[ -n "$hand_pid" ] || fail "no holder in the status line"
t0=$(now_ms)
sd kill -TERM $hand_pid
await 30 'grep -q "\[$unit_pid\] Daemon: Next request interval" $LOG'
echo "takeover_ms $(( $(now_ms) - t0 ))"
wait $hand_job
echo "hand_run_exit $?"
await 10 '[[ "$(show StatusText $VER)" == "Last poll "* ]]'
echo "after $(show ActiveState $VER) $(show NRestarts $VER) $([ "$(main_pid $VER)" = "$unit_pid" ] && echo same)"
cli -service uninstall || fail uninstall
)sh");

  EXPECT_NE(Work("idle-status.txt").find("holds the single-instance lock"), std::string::npos)
      << Work("idle-status.txt");
  EXPECT_NE(output_.find("after active 0 same\n"), std::string::npos) << output_;
  EXPECT_EQ(Figure("hand_run_exit"), 0) << output_;
  long takeover_ms = Figure("takeover_ms");
  EXPECT_GE(takeover_ms, 0) << output_;
  EXPECT_LT(takeover_ms, 5000) << output_;
  std::cout << "takeover_ms " << takeover_ms << std::endl;
}

#ifdef TAVIK_E2E_FROM_SUPERVISOR

// With a short watchdog time-out (a drop-in) the pings keep a healthy service alive across many
// periods; a cycle held past the health limit (test-build knobs) stops them, and systemd restarts
// the service.
TEST_F(SystemdE2ETest, WatchdogRestartsAHungUpdateLoop) {
  RUN_OR_SKIP(R"sh(
LABEL=$(label $OLD)
install_exe "$FROM_BIN" $OLD
mkdir -p /etc/systemd/system/$LABEL.service.d
printf '[Service]\nWatchdogSec=3\nLimitCORE=0\n' > /etc/systemd/system/$LABEL.service.d/watchdog.conf
sd systemctl set-environment TAVIK_TEST_HOLD_CYCLE_FILE=$W/hold TAVIK_TEST_CYCLE_HEALTH_LIMIT_MS=1500
cli -service install || fail install
cli -service start || fail start
main=$(main_pid $OLD)
await 30 '[[ "$(show StatusText $OLD)" == "Last poll "* ]]'
# Pings arrive: the last one's time moves on, three times, and the service stays.
for i in 1 2 3; do
  last=$(show WatchdogTimestampMonotonic $OLD)
  await 10 '[ "$(show WatchdogTimestampMonotonic $OLD)" != "$last" ]'
done
[ "$(main_pid $OLD)" = "$main" ] && echo "healthy $(show NRestarts $OLD)"
polls=$(grep -c "Next request interval" $H/logs/tavik-supervisor-$OLD.log)

touch $W/hold
t0=$(now_ms)
trigger $H
# systemd's verdict shows while the restart is pending (RestartSec=1).
await 60 '[ "$(show Result $OLD)" = watchdog ]'
echo "hold_to_watchdog_ms $(( $(now_ms) - t0 ))"
await 30 '[ "$(show NRestarts $OLD)" = 1 ]'
rm -f $W/hold
await 30 '[ "$(main_pid $OLD)" -gt 0 ] && [ "$(main_pid $OLD)" != "$main" ]'
main2=$(main_pid $OLD)
await 30 '[ "$(grep -c "Next request interval" $H/logs/tavik-supervisor-$OLD.log)" -gt $polls ]'
for i in 1 2; do
  last=$(show WatchdogTimestampMonotonic $OLD)
  await 10 '[ "$(show WatchdogTimestampMonotonic $OLD)" != "$last" ]'
done
echo "recovered $(show NRestarts $OLD) $([ "$(main_pid $OLD)" = "$main2" ] && echo same)"
cli -service uninstall || fail uninstall
)sh");

  EXPECT_NE(output_.find("healthy 0\n"), std::string::npos) << output_;
  // The limit (1.5 s) passes, then up to one ping period and the 3 s time-out.
  long hold_ms = Figure("hold_to_watchdog_ms");
  EXPECT_GT(hold_ms, 1500) << output_;
  std::cout << "hold_to_watchdog_ms " << hold_ms << std::endl;
  EXPECT_NE(output_.find("recovered 1 same"), std::string::npos) << output_;
  EXPECT_NE(Log(TAVIK_E2E_FROM_VERSION).find("withholding the service manager's watchdog ping"),
            std::string::npos);
}

// Two units of two versions in one home (as a failed removal during a hand-over leaves them),
// started together, with a short start time-out and watchdog: the instance that finds the lock
// held is ready all the same, names the holder in its status line and keeps its watchdog fed, so
// that over two poll intervals neither unit is restarted, no process is killed and the holder
// keeps polling.
TEST_F(SystemdE2ETest, IdleSecondInstanceIsNeitherTimedOutNorRestarted) {
  RUN_OR_SKIP(R"sh(
install_exe "$FROM_BIN" $OLD
install_exe "$BIN" $VER
config '{"applications": {}, "next_request_interval_sec": 30}'
for v in $OLD $VER; do
  sd $H/$v/TavikSupervisorService -service install >> $W/cli.log 2>&1 || fail "install $v"
  mkdir -p /etc/systemd/system/$(label $v).service.d
  printf '[Service]\nTimeoutStartSec=10s\nWatchdogSec=6\n' \
    > /etc/systemd/system/$(label $v).service.d/short.conf
done
sd systemctl daemon-reload
sd systemctl start --no-block $(label $OLD).service $(label $VER).service
await 30 '[[ "$(show StatusText $OLD)$(show StatusText $VER)" == *"Idle: "* ]]'
if [[ "$(show StatusText $OLD)" == "Idle: "* ]]; then idle=$OLD holder=$VER; else idle=$VER holder=$OLD; fi
holder_pid=$(main_pid $holder) idle_pid=$(main_pid $idle)
echo "idle_status $(show StatusText $idle)"
echo "holder_pid $holder_pid"
polls() {
  admin GET "/requests?endpoint=configuration" |
    jq --arg v "$1" '[.requests[] | select(.headers["X-Tavik-Supervisor-Version"] == $v)] | length'
}
# Only the holder polls; the backend answers once the count is reached.
admin GET "/requests?endpoint=configuration&min=1&timeout_ms=30000" > /dev/null || fail "no poll"
t0=$SECONDS
# Two poll intervals of the holder, well past the start time-out and several watchdog periods.
admin GET "/requests?endpoint=configuration&min=3&timeout_ms=90000" > /dev/null ||
  fail "the holder stopped polling"
echo "window_s $((SECONDS - t0))"
echo "holder_polls $(polls $holder)"
echo "idle_polls $(polls $idle)"
for v in $holder $idle; do echo "after $v $(show ActiveState $v) $(show NRestarts $v) $(main_pid $v)"; done
echo "pids $holder_pid $idle_pid"
grep -h "Killing orphaned supervisor process" $H/logs/*.log > $W/kills.txt
)sh");

  const std::string from = TAVIK_E2E_FROM_VERSION, to = TAVIK_E2E_VERSION;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output_, m, std::regex("pids ([0-9]+) ([0-9]+)"))) << output_;
  const std::string holder = m[1], idle = m[2];
  EXPECT_NE(output_.find("idle_status Idle: another supervisor instance (PID " + holder +
                         ") holds the single-instance lock\n"),
            std::string::npos)
      << output_;
  // Both units active, never restarted, with the processes they started with.
  ASSERT_TRUE(std::regex_search(output_, m,
                                std::regex("after ([0-9.]+) (\\S+) (\\S+) ([0-9]+)\n"
                                           "after ([0-9.]+) (\\S+) (\\S+) ([0-9]+)")))
      << output_;
  EXPECT_EQ(m[2].str() + " " + m[3].str() + " " + m[4].str(), "active 0 " + holder) << output_;
  EXPECT_EQ(m[6].str() + " " + m[7].str() + " " + m[8].str(), "active 0 " + idle) << output_;
  EXPECT_TRUE((m[1] == from && m[5] == to) || (m[1] == to && m[5] == from)) << output_;
  EXPECT_EQ(Figure("idle_polls"), 0) << output_;
  EXPECT_GE(Figure("holder_polls"), 3) << output_;
  EXPECT_EQ(Work("kills.txt"), "") << Logs();
  std::cout << "window_s " << Figure("window_s") << std::endl;
}

// Two units of two versions in one home: when the holder of the lock is stopped, the idle one
// takes the lock within moments and polls, still as its unit's main process, its status line now
// the update loop's; neither unit is restarted.
TEST_F(SystemdE2ETest, IdleInstanceTakesOverWhenTheHolderIsStopped) {
  RUN_OR_SKIP(R"sh(
fail_diagnostics() { tail -n 30 $H/logs/*.log; sd systemctl list-units --all 'com.tavik.*'; }
install_exe "$FROM_BIN" $OLD
install_exe "$BIN" $VER
for v in $OLD $VER; do
  sd $H/$v/TavikSupervisorService -service install >> $W/cli.log 2>&1 || fail "install $v"
done
sd systemctl start --no-block $(label $OLD).service $(label $VER).service
await 30 '[[ "$(show StatusText $OLD)$(show StatusText $VER)" == *"Idle: "* ]]'
if [[ "$(show StatusText $OLD)" == "Idle: "* ]]; then idle=$OLD holder=$VER; else idle=$VER holder=$OLD; fi
await 30 '[[ "$(show StatusText $holder)" == "Last poll "* ]]'
idle_pid=$(main_pid $idle)
t0=$(now_ms)
sd systemctl stop $(label $holder).service || fail "stop the holder"
await 30 'grep -q "\[$idle_pid\] Daemon: Next request interval" $H/logs/tavik-supervisor-$idle.log'
echo "takeover_ms $(( $(now_ms) - t0 ))"
await 10 '[[ "$(show StatusText $idle)" == "Last poll "* ]]'
echo "after $(show ActiveState $idle) $(show NRestarts $idle) $([ "$(main_pid $idle)" = "$idle_pid" ] && echo same) $(show ActiveState $holder)"
grep -h "Killing orphaned supervisor process" $H/logs/*.log > $W/kills.txt
)sh");

  EXPECT_NE(output_.find("after active 0 same inactive\n"), std::string::npos) << output_;
  long takeover_ms = Figure("takeover_ms");
  EXPECT_GE(takeover_ms, 0) << output_;
  EXPECT_LT(takeover_ms, 5000) << output_;
  EXPECT_EQ(Work("kills.txt"), "") << Logs();
  std::cout << "takeover_ms " << takeover_ms << std::endl;
}

// Self-upgrade from the older build to this one under systemd: afterwards only the new unit
// exists and runs, the old unit and folder are gone and the agent runs under the new service.
TEST_F(SystemdE2ETest, SelfUpgradeReplacesTheUnit) {
  RUN_OR_SKIP(R"sh(
install_exe "$FROM_BIN" $OLD
store_agent_record
agent='"agent": {"action_type": "install", "version": "1.0.0", "checksum": "auto"}'
config "{\"applications\": {$agent}, \"next_request_interval_sec\": 3600}"
cli -service install || fail install
cli -service start || fail start
old_main=$(main_pid $OLD)
await 60 'own_agent $old_main > /dev/null'

admin POST /installers "{\"version\": \"$VER\", \"executable\": \"$BIN\"}" > /dev/null
config "{\"applications\": {$agent, \"supervisor\": {\"action_type\": \"install\", \"version\": \"$VER\", \"checksum\": \"auto\"}}, \"next_request_interval_sec\": 3600}"
trigger $H
units() {
  sd systemctl list-units --all --plain --no-legend 'com.tavik.supervisor-*' | awk '{print $1, $3, $4}'
}
await 120 '[ "$(units)" = "com.tavik.supervisor-$VER.service active running" ]'
wait_for "Old service version '$OLD' cleaned up" $H/logs/tavik-supervisor-$VER.log 60
new_main=$(main_pid $VER)
await 60 '[ -n "$(agents)" ] && [ "$(agents)" = "$(own_agent $new_main) " ]'
await 30 '[[ "$(show StatusText $VER)" == *"; agent 1.0.0 Running" ]]'
units > $W/units.txt
ls /etc/systemd/system > $W/unit-files.txt
ls -A $H > $W/home.txt
readlink $H/TavikSupervisorService > $W/link.txt
cli -service uninstall || fail uninstall
)sh");

  const std::string from = TAVIK_E2E_FROM_VERSION, to = TAVIK_E2E_VERSION;
  EXPECT_EQ(Work("units.txt"), "com.tavik.supervisor-" + to + ".service active running\n");
  std::string files = Work("unit-files.txt");
  EXPECT_EQ(files.find("com.tavik.supervisor-" + from), std::string::npos) << files;
  EXPECT_NE(files.find("com.tavik.supervisor-" + to + ".service"), std::string::npos) << files;
  std::string home = Work("home.txt");
  EXPECT_EQ(home.find(from + "\n"), std::string::npos) << home;
  EXPECT_EQ(home.find("prev_supervisor_version.txt"), std::string::npos) << home;
  EXPECT_EQ(Work("link.txt"), home_.Join(to + "/TavikSupervisorService") + "\n");
}

// A new version whose unit fails to start is rolled back by the running version, whose unit stays
// active, with the same process, the whole time.
TEST_F(SystemdE2ETest, RollbackKeepsTheOldUnitActive) {
  RUN_OR_SKIP(R"sh(
LABEL=$(label $OLD)
install_exe "$FROM_BIN" $OLD
sd systemctl set-environment TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS=4000
cli -service install || fail install
cli -service start || fail start
main=$(main_pid $OLD)
await 30 '[[ "$(show StatusText $OLD)" == "Last poll "* ]]'

# Version 8.8.8 installs a unit of its own whose process exits at once.
cat > $W/broken.sh <<'SCRIPT'
#!/bin/sh
unit=com.tavik.supervisor-8.8.8.service
case "$2" in
  install)
    printf '[Unit]\nDescription=broken\n[Service]\nType=notify\nExecStart=/bin/false\nRestart=always\nRestartSec=1\n[Install]\nWantedBy=multi-user.target\n' > /etc/systemd/system/$unit
    systemctl daemon-reload && systemctl enable $unit ;;
  start) systemctl start $unit ;;
  stop) systemctl stop $unit ;;
  uninstall) systemctl disable $unit; rm -f /etc/systemd/system/$unit; systemctl daemon-reload ;;
esac
SCRIPT
chmod 755 $W/broken.sh
admin POST /installers "{\"version\": \"8.8.8\", \"executable\": \"$W/broken.sh\"}" > /dev/null
config '{"applications": {"supervisor": {"action_type": "install", "version": "8.8.8", "checksum": "auto"}}, "next_request_interval_sec": 3600}'
# Samples both units inside systemd's namespaces until told to stop: the old unit's state and
# process, and the new unit's state.
sd sh -c 'while [ ! -e "$1/stop-sampling" ]; do
    echo $(systemctl show -p ActiveState -p MainPID --value $2) $(systemctl is-active $3)
    sleep 0.05
  done' - $W $LABEL.service com.tavik.supervisor-8.8.8.service > $W/samples.txt 2>&1 &
sampler=$!
await 10 '[ -s $W/samples.txt ]'
trigger $H
wait_for "Upgrade failed for version 8.8.8, attempt 1" $H/logs/tavik-supervisor-$OLD.log 90
touch $W/stop-sampling; wait $sampler
echo "after $(show ActiveState $OLD) $(main_pid $OLD) $(show LoadState 8.8.8)"
echo "main $main"
readlink $H/TavikSupervisorService > $W/link.txt
ls -A $H > $W/home.txt
cli -service uninstall || fail uninstall
)sh");

  std::istringstream samples(Work("samples.txt"));
  const std::string main = [&] {
    std::smatch m;
    std::regex_search(output_, m, std::regex("main ([0-9]+)"));
    return m[1].str();
  }();
  int lines = 0, new_unit_failing = 0;
  for (std::string line; std::getline(samples, line);) {
    ++lines;
    // systemctl show prints the properties in its own order: the process, then the state.
    EXPECT_EQ(line.rfind(main + " active ", 0), 0u) << line;
    if (line.ends_with(" failed") || line.ends_with(" activating")) ++new_unit_failing;
  }
  EXPECT_GE(lines, 3);
  EXPECT_GT(new_unit_failing, 0) << Work("samples.txt");
  EXPECT_NE(output_.find("after active " + main + " not-found"), std::string::npos) << output_;
  EXPECT_EQ(Work("link.txt"),
            home_.Join(std::string(TAVIK_E2E_FROM_VERSION) + "/TavikSupervisorService") + "\n");
  std::string home = Work("home.txt");
  EXPECT_EQ(home.find("8.8.8"), std::string::npos) << home;
  EXPECT_EQ(home.find("prev_supervisor_version.txt"), std::string::npos) << home;
}

// The new version's confirmation and the previous version's rollback meet at the end of the
// take-over wait (shortened, and the new version held there by test-build knobs). Just past it the
// rollback has the hand-over and the new version stands down: the previous version's unit stays
// active with its process. Just before it the new version has it and the rollback finds nothing
// to do: the new version's unit alone remains, polling. Never are both units stopped.
TEST_F(SystemdE2ETest, ConfirmationAndRollbackAtTheBoundaryExcludeEachOther) {
  RUN_OR_SKIP(R"sh(
fail_diagnostics() { tail -n 40 $H/logs/*.log; sd systemctl list-units --all 'com.tavik.*'; }
OLD_LOG=$H/logs/tavik-supervisor-$OLD.log NEW_LOG=$H/logs/tavik-supervisor-$VER.log
install_exe "$FROM_BIN" $OLD
# The new version holds its confirmation before its claim while $W/hold exists, and after it
# while $W/hold-claimed exists.
sd systemctl set-environment TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS=12000 \
  TAVIK_TEST_HOLD_HANDOVER_FILE=$W/hold TAVIK_TEST_HOLD_CLAIMED_HANDOVER_FILE=$W/hold-claimed
cli -service install || fail install
cli -service start || fail start
main=$(main_pid $OLD)
echo "main $main"
await 30 '[[ "$(show StatusText $OLD)" == "Last poll "* ]]'
admin POST /installers "{\"version\": \"$VER\", \"executable\": \"$TS_BIN\"}" > /dev/null
units() {
  sd systemctl list-units --all --plain --no-legend 'com.tavik.supervisor-*' | awk '{print $1, $3, $4}' | xargs
}

# Just past the boundary: the rollback claims first, then the new version tries.
touch $W/hold $W/hold-claimed
config "{\"applications\": {\"supervisor\": {\"action_type\": \"install\", \"version\": \"$VER\", \"checksum\": \"auto\"}}, \"next_request_interval_sec\": 3600}"
trigger $H
wait_for "Test hold: hand-over held" $NEW_LOG 60
wait_for "failed to confirm startup" $OLD_LOG 60
rm $W/hold
wait_for "Upgrade failed for version $VER, attempt 1" $OLD_LOG 60
await 30 '[ "$(units)" = "com.tavik.supervisor-$OLD.service active running" ]'
echo "past: $(units) $(main_pid $OLD) $(show NRestarts $OLD) $(readlink $H/TavikSupervisorService)"
grep -c "standing down without stopping it" $NEW_LOG | sed 's/^/stood_down /'

# Just before it: the new version claims first and is held until the rollback's claim found
# nothing.
trigger $H
wait_for "New supervisor version '$VER' started successfully" $OLD_LOG 60
rm $W/hold-claimed
wait_for "Old service version '$OLD' cleaned up" $NEW_LOG 60
await 60 '[ "$(units)" = "com.tavik.supervisor-$VER.service active running" ]'
new_main=$(main_pid $VER)
polls=$(grep -c "Next request interval" $NEW_LOG)
trigger $H
await 30 '[ "$(grep -c "Next request interval" $NEW_LOG)" -gt $polls ]'
echo "before: $(units) $([ "$(main_pid $VER)" = "$new_main" ] && echo same) $(show NRestarts $VER) $(readlink $H/TavikSupervisorService)"
ls -A $H > $W/home.txt
grep -h "Killing orphaned supervisor process" $H/logs/*.log > $W/kills.txt
)sh");

  const std::string from = TAVIK_E2E_FROM_VERSION, to = TAVIK_E2E_VERSION;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output_, m, std::regex("main ([0-9]+)"))) << output_;
  EXPECT_NE(output_.find("past: com.tavik.supervisor-" + from + ".service active running " +
                         m[1].str() + " 0 " + home_.Join(from + "/TavikSupervisorService") + "\n"),
            std::string::npos)
      << output_;
  EXPECT_EQ(Figure("stood_down"), 1) << output_;
  EXPECT_NE(output_.find("before: com.tavik.supervisor-" + to + ".service active running same 0 " +
                         home_.Join(to + "/TavikSupervisorService") + "\n"),
            std::string::npos)
      << output_;
  const std::string home = Work("home.txt");
  EXPECT_EQ(home.find("prev_supervisor_version"), std::string::npos) << home;
  EXPECT_EQ(home.find(from + "\n"), std::string::npos) << home;
  EXPECT_EQ(Work("kills.txt"), "") << Logs();
}

// A new version whose process starts only after its rollback has stopped its unit (placed by
// test-build holds: the new version's first process held before its confirmation, the rollback
// held after its stop, and the late process started then under a unit the rollback does not
// stop): it finds the rollback under way, stands down and ends at once, for good. Once the
// rollback is done the host runs exactly one supervisor, the reverted one, polling.
TEST_F(SystemdE2ETest, NewVersionStartedAfterItsRollbackEnds) {
  RUN_OR_SKIP(R"sh(
fail_diagnostics() { tail -n 30 $H/logs/*.log; sd systemctl list-units --all 'com.tavik.*' 'late-*'; sd pgrep -a -x TavikSupervisor; }
OLD_LOG=$H/logs/tavik-supervisor-$OLD.log NEW_LOG=$H/logs/tavik-supervisor-$VER.log
install_exe "$FROM_BIN" $OLD
sd systemctl set-environment TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS=6000 \
  TAVIK_TEST_HOLD_HANDOVER_FILE=$W/hold TAVIK_TEST_HOLD_ROLLBACK_FILE=$W/hold-rollback
cli -service install || fail install
cli -service start || fail start
main=$(main_pid $OLD)
echo "main $main"
await 30 '[[ "$(show StatusText $OLD)" == "Last poll "* ]]'
admin POST /installers "{\"version\": \"$VER\", \"executable\": \"$TS_BIN\"}" > /dev/null
touch $W/hold $W/hold-rollback
config "{\"applications\": {\"supervisor\": {\"action_type\": \"install\", \"version\": \"$VER\", \"checksum\": \"auto\"}}, \"next_request_interval_sec\": 3600}"
trigger $H
wait_for "Test hold: hand-over held" $NEW_LOG 60
wait_for "failed to confirm startup" $OLD_LOG 60
rm $W/hold  # the first process loses the claim and goes; the rollback stops the unit
wait_for "Test hold: rollback held" $OLD_LOG 60
ended=$(grep -c "Exiting with status 3" $NEW_LOG)
t0=$(now_ms)
sd systemd-run --no-block --unit=late-$VER -p Type=notify -p NotifyAccess=main -p Restart=always \
  -p RestartSec=1 -p RestartPreventExitStatus=3 -p SuccessExitStatus=3 --working-directory=$H \
  $H/TavikSupervisorService >> $W/cli.log 2>&1 || fail "systemd-run"
await 30 '[ "$(grep -c "Exiting with status 3" $NEW_LOG)" -gt $ended ]'
echo "late_end_ms $(( $(now_ms) - t0 ))"
grep "The previous version is rolling back a take-over" $NEW_LOG | tail -1 > $W/late-stand-down.txt
tail -n 1 $NEW_LOG > $W/late-last-line.txt
rm $W/hold-rollback
wait_for "Upgrade failed for version $VER, attempt 1" $OLD_LOG 60
await 30 '[ "$(sd pgrep -x TavikSupervisor | xargs)" = "$main" ]'
echo "supervisors [$(sd pgrep -x TavikSupervisor | xargs)] late=$(sd systemctl is-active late-$VER.service)"
config '{"applications": {}, "next_request_interval_sec": 3600}'
polls=$(grep -c "Next request interval" $OLD_LOG)
trigger $H
await 30 '[ "$(grep -c "Next request interval" $OLD_LOG)" -gt $polls ]'
echo "after: $(show ActiveState $OLD) $(main_pid $OLD) $(readlink $H/TavikSupervisorService)"
)sh");

  const std::string from = TAVIK_E2E_FROM_VERSION;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output_, m, std::regex("main ([0-9]+)"))) << output_;
  const std::string main = m[1];
  EXPECT_NE(Work("late-stand-down.txt").find("standing down"), std::string::npos) << Logs();
  EXPECT_NE(Work("late-last-line.txt")
                .find("Exiting with status 3: the previous version is rolling this version's "
                      "take-over back"),
            std::string::npos)
      << Work("late-last-line.txt");
  EXPECT_NE(output_.find("supervisors [" + main + "] late=inactive\n"), std::string::npos)
      << output_;
  EXPECT_NE(output_.find("after: active " + main + " " +
                         home_.Join(from + "/TavikSupervisorService") + "\n"),
            std::string::npos)
      << output_;
  long late_ms = Figure("late_end_ms");
  EXPECT_LT(late_ms, 5000) << output_;
  std::cout << "late_end_ms " << late_ms << std::endl;
}

#endif  // TAVIK_E2E_FROM_SUPERVISOR

}  // namespace
}  // namespace tavik
