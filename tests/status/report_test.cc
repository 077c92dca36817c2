// The `-status` report's two forms.
#include <csignal>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/report.h"
#include "status/status_test_util.h"

namespace tavik::status {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// SetUp sets TZ to UTC so the text form's local times print as UTC; Full builds a Report with
// every section filled.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local times in the text form: pin the zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // now is 12:00:31, so every relative time is fixed: the poll at 12:00:00 is 31s ago, the next
  // poll at 12:01:01 is in 30s, and written_at at 12:00:01 is 30s ago.
  static Report Full() {
    Report r;
    r.version = "1.6.6";
    r.package_signatures = "checked against the trusted key 2ACCA1937EB32F16";
    r.service_state = "running";
    r.service_pid = 321;
    r.service_manager = "linux-systemd";
    r.link_version = "1.6.6";
    r.link_target = "/opt/tavik/1.6.6/TavikSupervisorService";
    r.supervisor_id = "42";
    r.environment = "DEV";
    r.mac_address = "02:00:00:00:00:01";
    r.deployment_key_masked = "*******12345";
    r.has_agent = true;
    r.agent_id = "1001";
    r.agent_key_masked = "*****abcde";
    r.agent_instructed_version = "1.1.0";
    r.agent_action = "install";
    r.agent_installed_version = "1.0.0";
    r.has_browser = true;
    r.browser_version = "120.0.1";
    // The skip recorded at 10:00 on May 1 is shown as lasting until 10:00 on May 2, one day later;
    // from now, 12:00:31, that is 21h59m29s ahead.
    r.skipped_versions = {{"1.6.8", At("2024-05-01T10:00:00Z")}};
    StatusDocument doc;
    doc.written_at = At("2024-05-01T12:00:01Z");
    doc.pid = 321;
    doc.version = "1.6.6";
    // The interval of 60 seconds renders as 1m0s, and the error boom is shown after the reason as
    // "error: boom".
    doc.poll = PollRecord{At("2024-05-01T12:00:00Z"), "interval", false, "boom", 60,
                          At("2024-05-01T12:01:01Z")};
    doc.agent = AgentRecord{.version = "1.0.0", .state = "Error", .pid = 0,
                            .crashes = {{At("2024-05-01T11:59:00Z"), 2, 0}},
                            .last_exit = ExitInfo{At("2024-05-01T11:59:00Z"), 2, 0},
                            .crash_loop_since = At("2024-05-01T11:59:00Z")};
    doc.upgrade.last_attempt = UpgradeAttempt{"1.6.7", "1.6.6", At("2024-05-01T11:00:00Z"),
                                              "failed", "checksum validation failed"};
    doc.upgrade.failed_counts = {{"1.6.9", 1}};
    r.document = doc;
    Incident incident;
    incident.time = At("2024-05-01T11:59:00Z");
    incident.agent_version = "1.0.0";
    // A crash ended by a signal is shown with its number and name, "signal 9 (KILL)", instead of
    // an exit code.
    incident.crashes = {{At("2024-05-01T11:58:59Z"), -1, SIGKILL}};
    incident.file = "/opt/tavik/apps/agent/incidents/crash-loop-x.json";
    r.latest_incident = incident;
    r.now = At("2024-05-01T12:00:31Z");
    return r;
  }
};

// Labels are padded to 14 columns and continuation lines are indented by 14 spaces, so each
// expected line includes that padding and its newline.
TEST_F(ReportTest, PlainLinesAnswerTheOperatorsQuestions) {
  std::string text = RenderText(Full());
  for (const char* line : {
           "Supervisor:   1.6.6\n",
           "Signatures:   packages checked against the trusted key 2ACCA1937EB32F16\n",
           "Service:      running (PID 321) [linux-systemd]\n",
           "Link:         1.6.6 (/opt/tavik/1.6.6/TavikSupervisorService)\n",
           "Registration: supervisor ID 42, environment DEV\n",
           "              deployment key *******12345\n",
           "Last poll:    2024-05-01 12:00:00 UTC (31s ago), reason interval: error: boom\n",
           "              interval 1m0s, next poll due 2024-05-01 12:01:01 UTC (in 30s)\n",
           "Agent:        ID 1001, key *****abcde\n",
           "              installed 1.0.0, instructed 1.1.0 (action install)\n",
           "              process: 1.0.0 Error\n",
           "              crashes in the current window: 1\n",
           "              last exit: exit code 2 at 2024-05-01 11:59:00 UTC (1m31s ago) (crash)\n",
           "              in a crash loop since 2024-05-01 11:59:00 UTC (1m31s ago)\n",
           "              latest incident: crash loop of 1.0.0 at 2024-05-01 11:59:00 UTC (1m31s "
           "ago), 1 crashes (signal 9 (KILL))\n",
           "Browser:      120.0.1\n",
           "Self-upgrade: last attempt 1.6.7 (from 1.6.6) at 2024-05-01 11:00:00 UTC (1h0m31s ago): "
           "failed: checksum validation failed\n",
           "              failed take-overs of 1.6.9: 1\n",
           "              skipped 1.6.8 until 2024-05-02 10:00:00 UTC (in 21h59m29s)\n",
           "Status file:  written 2024-05-01 12:00:01 UTC (30s ago) by PID 321 (version 1.6.6)\n",
       }) {
    // Each line is matched as a substring, so their order is not checked and other lines may
    // appear in between.
    EXPECT_THAT(text, HasSubstr(line)) << text;
  }

  // A Report with only version, service state and document_error: every section prints its empty
  // form, and the environment falls back to production (default).
  Report empty;
  empty.version = "1.6.6";
  empty.service_state = "not installed";
  empty.document_error = "no status file";
  text = RenderText(empty);
  for (const char* line : {"Service:      not installed\n", "Link:         none\n",
                           "Registration: supervisor ID none (not registered), environment "
                           "production (default)\n",
                           "Last poll:    none recorded\n", "Agent:        not configured\n",
                           "Self-upgrade: no attempt recorded\n",
                           "Status file:  no status file\n"}) {
    EXPECT_THAT(text, HasSubstr(line)) << text;
  }
}

TEST_F(ReportTest, JSONHoldsTheSameData) {
  Report r = Full();
  auto j = RenderJSON(r);
  EXPECT_EQ(j["version"], "1.6.6");
  EXPECT_EQ(j["package_signatures"], "checked against the trusted key 2ACCA1937EB32F16");
  EXPECT_EQ(j["service"], nlohmann::ordered_json::parse(
                              R"({"state": "running", "pid": 321, "manager": "linux-systemd"})"));
  EXPECT_EQ(j["link"]["version"], "1.6.6");
  EXPECT_EQ(j["registration"]["supervisor_id"], "42");
  EXPECT_EQ(j["registration"]["deployment_key"], "*******12345");
  EXPECT_EQ(j["agent"]["secret_key"], "*****abcde");
  EXPECT_EQ(j["agent"]["installed_version"], "1.0.0");
  EXPECT_EQ(j["agent"]["latest_incident"]["crashes"][0]["signal"], SIGKILL);
  EXPECT_EQ(j["browser"]["version"], "120.0.1");
  // JSON times are UTC with milliseconds and Z, unlike the text form's "2024-05-02 10:00:00 UTC".
  EXPECT_EQ(j["skipped_versions"][0]["until"], "2024-05-02T10:00:00.000Z");
  // The status document is embedded exactly as ToJSON renders it.
  EXPECT_EQ(j["status_document"], ToJSON(*r.document));

  // Absent sections are written as null instead of being left out, and the document error moves to
  // status_document_error.
  r.has_agent = r.has_browser = false;
  r.document.reset();
  r.document_error = "no status file";
  j = RenderJSON(r);
  EXPECT_TRUE(j["agent"].is_null());
  EXPECT_TRUE(j["browser"].is_null());
  EXPECT_TRUE(j["status_document"].is_null());
  EXPECT_EQ(j["status_document_error"], "no status file");
}

}  // namespace
}  // namespace tavik::status
