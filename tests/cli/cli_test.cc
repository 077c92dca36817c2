#include "cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavik::cli {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

// Records the control operations it is asked for.
class RecordingService : public platform::Controllable {
 public:
  base::Status Start() override { return Record("start"); }
  base::Status Stop() override { return Record("stop"); }
  base::Status Restart() override { return Record("restart"); }
  base::Status Install() override { return Record("install"); }
  base::Status Uninstall() override { return Record("uninstall"); }
  std::string String() const override { return "Tavik Supervisor Service"; }

  std::vector<std::string> calls;
  bool fail = false;

 private:
  base::Status Record(const std::string& what) {
    calls.push_back(what);
    if (fail) return base::Fail(base::Errorf("boom"));
    return {};
  }
};

TEST(CliTest, FlagsRunInNameOrderAndFailuresDoNotStopTheOthers) {
  LogCapture logs;
  RecordingService svc;
  state::InternalState st;
  std::vector<std::string> order;
  Commands cmds;
  cmds.associate_agent = [&](state::InternalState&, const std::string& v) {
    order.push_back("setagentid=" + v);
    return base::Status(base::Fail(base::Errorf("no such agent")));
  };
  cmds.set_deployment_key = [&](state::InternalState&, const std::string& v) {
    order.push_back("setdeploymentkey=" + v);
    return base::Status{};
  };
  auto r = ProcessFlagCommands(
      svc, st, {"-setdeploymentkey", "Dkey", "-setagentid=", "--service=install"}, cmds);
  EXPECT_TRUE(r.processed);
  EXPECT_TRUE(r.failed);  // -setagentid failed: the run ends with status 1
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_EQ(svc.calls, std::vector<std::string>{"install"});
  EXPECT_EQ(order, (std::vector<std::string>{"setagentid=", "setdeploymentkey=Dkey"}));
  auto lines = logs.Lines();
  EXPECT_TRUE(logs.Contains("Executing command: 'service'"));
  EXPECT_TRUE(logs.Contains("Failed to associate agent with to the supervisor 'no such agent'"));
  EXPECT_TRUE(logs.Contains("Successfully executed install command"));
}

// Any failing command marks the run failed; only a run whose commands all succeeded does not.
TEST(CliTest, FailedCommandFailsTheRun) {
  RecordingService svc;
  state::InternalState st;
  Commands cmds;
  bool agent_fails = false;
  cmds.associate_agent = [&](state::InternalState&, const std::string&) {
    return agent_fails ? base::Status(base::Fail(base::Errorf("no such agent"))) : base::Status{};
  };
  cmds.set_deployment_key = [](state::InternalState&, const std::string&) {
    return base::Status(base::Fail(base::Errorf("backend unreachable")));
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool service_fails;
    bool agent_fails;
    bool want_failed;
  };
  const Case cases[] = {
      {"all succeed", {"-service", "start", "-setagentid", "42"}, false, false, false},
      {"empty service word", {"-service", ""}, false, false, false},
      {"service operation fails", {"-service", "install"}, true, false, true},
      {"unknown service word", {"-service", "Start"}, false, false, true},
      {"credential command fails", {"-setagentid", "42"}, false, true, true},
      {"enrolment fails", {"-setdeploymentkey", "Dkey"}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.fail = c.service_fails;
    agent_fails = c.agent_fails;
    auto r = ProcessFlagCommands(svc, st, c.args, cmds);
    EXPECT_TRUE(r.processed);
    EXPECT_EQ(r.failed, c.want_failed);
  }
}

TEST(CliTest, NoFlagsMeansServiceModeAndBadFlagsEndTheRun) {
  RecordingService svc;
  state::InternalState st;
  EXPECT_FALSE(ProcessFlagCommands(svc, st, {}, {}).processed);
  EXPECT_EQ(ProcessFlagCommands(svc, st, {"-nope"}, {}).exit_code, 2);
  EXPECT_EQ(ProcessFlagCommands(svc, st, {"-service"}, {}).exit_code, 2);
  EXPECT_EQ(ProcessFlagCommands(svc, st, {"-help"}, {}).exit_code, 0);
  EXPECT_TRUE(svc.calls.empty());
}

// -status, -check and -diagnostics each run alone and their command's result is the exit status;
// -json only goes with -status or -check, -out only with -diagnostics.
TEST(CliTest, StatusAndCheckRunAloneWithTheirExitStatus) {
  RecordingService svc;
  state::InternalState st;
  std::vector<std::string> asked;  // the report and its json argument
  int answer = 1;
  Commands cmds;
  cmds.status = [&](bool json) {
    asked.push_back(json ? "status json" : "status");
    return answer;
  };
  cmds.check = [&](bool json) {
    asked.push_back(json ? "check json" : "check");
    return answer;
  };
  cmds.diagnostics = [&](const std::string& out) {
    asked.push_back("diagnostics " + out);
    return answer;
  };
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit_code;
    std::vector<std::string> asked;
  } cases[] = {
      {{"-status"}, 1, {"status"}},
      {{"-json", "-status"}, 1, {"status json"}},
      {{"-status", "-json=false"}, 1, {"status"}},
      {{"-json"}, 2, {}},
      {{"-status", "-service", "stop"}, 2, {}},
      {{"-status", "-setagentid", "1"}, 2, {}},
      {{"-status=false"}, std::nullopt, {}},
      {{"--check"}, 1, {"check"}},
      {{"-check", "-json"}, 1, {"check json"}},
      {{"-check", "-status"}, 2, {}},
      {{"-check", "-service", "install"}, 2, {}},
      {{"-diagnostics"}, 1, {"diagnostics "}},
      {{"-diagnostics", "-out", "/tmp/b.tar.gz"}, 1, {"diagnostics /tmp/b.tar.gz"}},
      {{"--out=/tmp/b.tar.gz", "-diagnostics"}, 1, {"diagnostics /tmp/b.tar.gz"}},
      {{"-out", "/tmp/b.tar.gz"}, 2, {}},
      {{"-diagnostics", "-out="}, 2, {}},
      {{"-diagnostics", "-check"}, 2, {}},
      {{"-diagnostics", "-json"}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    asked.clear();
    auto r = ProcessFlagCommands(svc, st, c.args, cmds);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(asked, c.asked);
  }
  answer = 0;
  auto r = ProcessFlagCommands(svc, st, {"-status"}, cmds);
  EXPECT_TRUE(r.processed);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ProcessFlagCommands(svc, st, {"-check"}, cmds).exit_code, 0);
  EXPECT_TRUE(svc.calls.empty());
  EXPECT_TRUE(IsStatusCommand({"--status"}));
  EXPECT_FALSE(IsStatusCommand({"-status=false"}));
  EXPECT_FALSE(IsStatusCommand({"-service", "status"}));
  EXPECT_TRUE(IsCheckCommand({"-check", "-json"}));
  EXPECT_FALSE(IsCheckCommand({"-status"}));
  EXPECT_TRUE(IsDiagnosticsCommand({"-diagnostics", "-out", "x"}));
  EXPECT_FALSE(IsDiagnosticsCommand({"-check"}));
}

TEST(CliTest, ServiceControlReportsFailuresTwice) {
  LogCapture logs;
  RecordingService svc;
  EXPECT_TRUE(handleServiceControl(svc, "").has_value());
  EXPECT_TRUE(logs.Contains("No service control command provided"));
  svc.fail = true;
  auto r = handleServiceControl(svc, "stop");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "running service.Control: Failed to stop Tavik Supervisor Service: boom");
  EXPECT_TRUE(logs.Contains("Error controlling service: Failed to stop Tavik Supervisor Service"));
}

TEST(CliTest, TriggerFileHoldsExactlyForceUpdate) {
  TempDir home;
  testing::WriteFile(home.Join("watched_files/update.txt"), "an older, longer content");
  ASSERT_TRUE(triggerForceUpdate(home.path().string()).has_value());
  EXPECT_EQ(ReadFile(home.Join("watched_files/update.txt")), "force_update");
  TempDir fresh;
  ASSERT_TRUE(triggerForceUpdate(fresh.Join("sub")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.Join("sub/watched_files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(ReadFile(fresh.Join("sub/watched_files/update.txt")), "force_update");
}

}  // namespace
}  // namespace tavik::cli
