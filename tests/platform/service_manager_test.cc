#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/temp_dir.h"

namespace tavik::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Puts stand-in `launchctl` and `systemctl` first in PATH. Each records its arguments, one call
// per line, in calls.log; its output and exit status come from files the test writes.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.Join("bin");
    for (const char* tool : {"launchctl", "systemctl"}) {
      std::string path = bin_ + "/" + tool;
      WriteFile(path, fmt::format("#!/bin/sh\n"
                                  "echo \"{0} $*\" >> {1}/calls.log\n"
                                  "[ -f {1}/{0}.out ] && cat {1}/{0}.out\n"
                                  "[ -f {1}/{0}.err ] && cat {1}/{0}.err >&2\n"
                                  "exit $(cat {1}/{0}.rc 2>/dev/null || echo 0)\n",
                                  tool, dir_.path().string()));
      ::chmod(path.c_str(), 0755);
    }
    old_path_ = std::getenv("PATH");
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    std::filesystem::create_directories(dir_.Join("defs"));
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  ServiceConfig Config() {
    return ServiceConfig{.name = "com.tavik.supervisor-1.6.6",
                         .display_name = "Tavik Supervisor Service",
                         .description = "Service to start/stop/update the Tavik Supervisor.",
                         .working_directory = "/opt/tavik",
                         .executable = "/opt/tavik/1.6.6/TavikSupervisorService",
                         .definition_dir = dir_.Join("defs")};
  }
  std::unique_ptr<ServiceManager> Make(std::string_view flavour) {
    auto m = NewServiceManager(Config(), flavour);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  std::string Calls() { return ReadFile(dir_.Join("calls.log")); }

  TempDir dir_;
  std::string bin_;
  std::string old_path_;
};

TEST_F(ServiceManagerTest, LaunchdJobFileHasTheKeysInOrderAndEscapedValues) {
  ServiceConfig c = Config();
  c.working_directory = "/opt/a&b";
  std::string plist = RenderLaunchdPlist(c);
  std::vector<std::string> keys = {"Disabled",          "KeepAlive",       "Label",
                                   "ProgramArguments",  "RunAtLoad",       "SessionCreate",
                                   "StandardErrorPath", "StandardOutPath", "WorkingDirectory"};
  std::size_t pos = 0;
  for (const auto& k : keys) {
    auto next = plist.find("<key>" + k + "</key>", pos);
    ASSERT_NE(next, std::string::npos) << k;
    pos = next;
  }
  EXPECT_NE(plist.find("<key>KeepAlive</key>\n\t<true/>"), std::string::npos);
  EXPECT_NE(plist.find("<key>RunAtLoad</key>\n\t<false/>"), std::string::npos);
  EXPECT_NE(plist.find("<string>/var/log/com.tavik.supervisor-1.6.6.err.log</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<string>/var/log/com.tavik.supervisor-1.6.6.out.log</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<string>/opt/a&amp;b</string>"), std::string::npos);
  EXPECT_EQ(plist.find("UserName"), std::string::npos);
}

TEST_F(ServiceManagerTest, LaunchdInstallStartStopUninstall) {
  auto m = Make("darwin");
  EXPECT_EQ(m->Platform(), "darwin-launchd");
  ASSERT_TRUE(m->Install().has_value());
  EXPECT_EQ(ReadFile(m->DefinitionPath()), RenderLaunchdPlist(Config()));
  auto again = m->Install();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "Init already exists: " + m->DefinitionPath());

  // "Operation now in progress" on the error output is not a failure; anything else is.
  WriteFile(dir_.Join("launchctl.err"), "Operation now in progress\n");
  EXPECT_TRUE(m->Start().has_value());
  WriteFile(dir_.Join("launchctl.err"), "Load failed: 5: Input/output error\n");
  EXPECT_FALSE(m->Stop().has_value());
  std::filesystem::remove(dir_.Join("launchctl.err"));

  WriteFile(dir_.Join("launchctl.out"), "{\n\t\"PID\" = 4242;\n\t\"Label\" = \"x\";\n};\n");
  EXPECT_EQ(*m->Status(), ServiceStatus::kRunning);
  EXPECT_EQ(*m->MainPID(), 4242);
  std::filesystem::remove(dir_.Join("launchctl.out"));
  EXPECT_EQ(*m->Status(), ServiceStatus::kStopped);
  EXPECT_EQ(*m->MainPID(), 0);

  WriteFile(dir_.Join("launchctl.rc"), "1");  // unload fails: ignored by uninstall
  ASSERT_TRUE(m->Uninstall().has_value());
  EXPECT_FALSE(std::filesystem::exists(m->DefinitionPath()));
  EXPECT_EQ(*m->Status(), ServiceStatus::kNotInstalled);
  std::string path = m->DefinitionPath();
  EXPECT_EQ(Calls(), "launchctl load " + path + "\nlaunchctl unload " + path +
                         "\nlaunchctl list com.tavik.supervisor-1.6.6\n"
                         "launchctl list com.tavik.supervisor-1.6.6\n"
                         "launchctl list com.tavik.supervisor-1.6.6\n"
                         "launchctl list com.tavik.supervisor-1.6.6\n"
                         "launchctl unload " +
                         path + "\nlaunchctl list com.tavik.supervisor-1.6.6\n");
}

TEST_F(ServiceManagerTest, SystemdInstallWritesTheUnitAndEnablesIt) {
  auto m = Make("linux");
  EXPECT_EQ(m->Platform(), "linux-systemd");
  ASSERT_TRUE(m->Install().has_value());
  EXPECT_EQ(ReadFile(m->DefinitionPath()),
            "[Unit]\nDescription=Service to start/stop/update the Tavik Supervisor.\n\n"
            "[Service]\nType=notify\nNotifyAccess=main\n"
            "ExecStart=/opt/tavik/1.6.6/TavikSupervisorService\n"
            "WorkingDirectory=/opt/tavik\nRestart=always\nRestartSec=1\n"
            "RestartPreventExitStatus=3\nSuccessExitStatus=3\nWatchdogSec=600\n"
            "KillMode=process\n"
            "StandardOutput=append:/var/log/com.tavik.supervisor-1.6.6.out.log\n"
            "StandardError=append:/var/log/com.tavik.supervisor-1.6.6.err.log\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  struct stat st {};
  ASSERT_EQ(::stat(m->DefinitionPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Calls(),
            "systemctl daemon-reload\nsystemctl enable com.tavik.supervisor-1.6.6.service\n");
}

// A start hook is a drop-in beside the unit, read after a daemon-reload; its arguments quoted for
// systemd. launchd has none.
TEST_F(ServiceManagerTest, SystemdStartHookIsADropIn) {
  auto m = Make("linux");
  ASSERT_TRUE(m->SetStartHook("reinstall-rollback",
                              {"/usr/bin/env", "TAVIK_HOME=/opt/ta vik", "/opt/x%y", "-finish"}));
  EXPECT_EQ(ReadFile(m->DefinitionPath() + ".d/reinstall-rollback.conf"),
            "[Service]\nExecStartPre=-/usr/bin/env \"TAVIK_HOME=/opt/ta vik\" \"/opt/x%%y\" "
            "\"-finish\"\n");
  ASSERT_TRUE(m->RemoveStartHook("reinstall-rollback"));
  // The drop-in folder the hook made goes with it: no empty folder is left among the units.
  EXPECT_FALSE(std::filesystem::exists(m->DefinitionPath() + ".d"));
  ASSERT_TRUE(m->RemoveStartHook("reinstall-rollback"));  // none: nothing to do
  // An operator's own drop-in beside the hook stays, and so does its folder.
  ASSERT_TRUE(m->SetStartHook("reinstall-rollback", {"/bin/true"}));
  WriteFile(m->DefinitionPath() + ".d/operator.conf", "[Service]\nNice=5\n");
  ASSERT_TRUE(m->RemoveStartHook("reinstall-rollback"));
  EXPECT_FALSE(std::filesystem::exists(m->DefinitionPath() + ".d/reinstall-rollback.conf"));
  EXPECT_TRUE(std::filesystem::exists(m->DefinitionPath() + ".d/operator.conf"));
  EXPECT_EQ(Calls(),
            "systemctl daemon-reload\nsystemctl daemon-reload\nsystemctl daemon-reload\n"
            "systemctl daemon-reload\n");
  EXPECT_FALSE(m->SetStartHook("x", {"relative"}));
  EXPECT_FALSE(Make("darwin")->SetStartHook("x", {"/bin/true"}));
}

TEST_F(ServiceManagerTest, SystemdStatusAndUninstall) {
  auto m = Make("linux");
  EXPECT_EQ(*m->Status(), ServiceStatus::kNotInstalled);
  ASSERT_TRUE(m->Install().has_value());
  WriteFile(dir_.Join("systemctl.out"), "0\n");
  EXPECT_EQ(*m->Status(), ServiceStatus::kStopped);
  EXPECT_EQ(*m->MainPID(), 0);
  WriteFile(dir_.Join("systemctl.out"), "1234\n");
  EXPECT_EQ(*m->Status(), ServiceStatus::kRunning);
  EXPECT_EQ(*m->MainPID(), 1234);
  WriteFile(dir_.Join("systemctl.out"), "\n");
  EXPECT_EQ(*m->MainPID(), 0);
  std::filesystem::remove(dir_.Join("systemctl.out"));
  std::filesystem::remove(dir_.Join("calls.log"));

  WriteFile(dir_.Join("systemctl.rc"), "5");
  auto start = m->Start();
  ASSERT_FALSE(start.has_value());
  EXPECT_NE(start.error().Message().find("exit status 5"), std::string::npos);
  // stop and disable failures are ignored; the unit goes, daemon-reload still fails here.
  auto un = m->Uninstall();
  EXPECT_FALSE(std::filesystem::exists(m->DefinitionPath()));
  EXPECT_FALSE(un.has_value());
  std::filesystem::remove(dir_.Join("systemctl.rc"));
  auto missing = m->Uninstall();
  ASSERT_FALSE(missing.has_value());  // a missing unit is a failure
  EXPECT_EQ(Calls(),
            "systemctl start com.tavik.supervisor-1.6.6.service\n"
            "systemctl stop com.tavik.supervisor-1.6.6.service\n"
            "systemctl disable com.tavik.supervisor-1.6.6.service\n"
            "systemctl daemon-reload\n"
            "systemctl stop com.tavik.supervisor-1.6.6.service\n"
            "systemctl disable com.tavik.supervisor-1.6.6.service\n");
}

// The proxy variables of an installation: quoted as systemd.exec and the property list require,
// read back as the service manager reads them; with a password they go to a file only root may
// read, which the unit names and removal deletes.
TEST_F(ServiceManagerTest, ServiceEnvironmentIsWrittenAndReadBack) {
  const ServiceEnvironment env = {{"HTTPS_PROXY", "http://proxy.corp:3128"},
                                  {"NO_PROXY", "localhost,.corp, 10.0.0.0/8"},
                                  {"http_proxy", "http://p\"x%41\\y`$z:1"}};
  ServiceConfig c = Config();
  c.environment = env;
  for (const char* flavour : {"linux", "darwin"}) {
    SCOPED_TRACE(flavour);
    auto m = NewServiceManager(c, flavour);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*(*m)->InstalledEnvironment(), std::nullopt);
    ASSERT_TRUE((*m)->Install().has_value());
    EXPECT_EQ(*(*m)->InstalledEnvironment(), env);
    ASSERT_TRUE((*m)->Uninstall().has_value());
  }
  std::string unit = RenderSystemdUnit(c);
  EXPECT_NE(unit.find("StandardError=append:/var/log/com.tavik.supervisor-1.6.6.err.log\n"
                      "Environment=\"HTTPS_PROXY=http://proxy.corp:3128\"\n"
                      "Environment=\"NO_PROXY=localhost,.corp, 10.0.0.0/8\"\n"
                      "Environment=\"http_proxy=http://p\\\"x%%41\\\\y`$z:1\"\n\n[Install]"),
            std::string::npos)
      << unit;
  std::string plist = RenderLaunchdPlist(c);
  EXPECT_NE(plist.find("<key>Disabled</key>\n\t<false/>\n\t<key>EnvironmentVariables</key>\n"
                       "\t<dict>\n\t\t<key>HTTPS_PROXY</key>\n\t\t<string>http://proxy.corp:3128"
                       "</string>\n"),
            std::string::npos)
      << plist;
  EXPECT_NE(plist.find("<string>http://p&quot;x%41\\y`$z:1</string>"), std::string::npos);

  // Secrets.
  c.environment = {{"HTTPS_PROXY", "http://alice:pa\"ss$1@proxy.corp:3128"}, {"NO_PROXY", ".corp"}};
  c.environment_secret = true;
  auto systemd = NewServiceManager(c, "linux");
  const std::string env_file = dir_.Join("defs/com.tavik.supervisor-1.6.6.env");
  // A file left by an earlier installation, open in a reader, and a temporary file of a writer
  // that died: the new file takes the place of the old one whole (the reader keeps the old
  // content: nothing was truncated or written in place), and no temporary file stays.
  std::filesystem::create_directories(dir_.Join("defs"));
  WriteFile(env_file, "HTTPS_PROXY=\"http://old:1\"\n");
  WriteFile(dir_.Join("defs/.com.tavik.supervisor-1.6.6.env.new"), "HTTPS");
  std::ifstream reader(env_file);
  ASSERT_TRUE((*systemd)->Install().has_value());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}),
            "HTTPS_PROXY=\"http://old:1\"\n");
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("defs"))) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".new")) << e.path();
  }
  unit = ReadFile((*systemd)->DefinitionPath());
  EXPECT_NE(unit.find("\nEnvironmentFile=" + env_file + "\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("alice"), std::string::npos) << unit;
  EXPECT_EQ(ReadFile(env_file),
            "HTTPS_PROXY=\"http://alice:pa\\\"ss\\$1@proxy.corp:3128\"\nNO_PROXY=\".corp\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*(*systemd)->InstalledEnvironment(), c.environment);
  // A drop-in of the operator's adds to what the unit says.
  std::filesystem::create_directories((*systemd)->DefinitionPath() + ".d");
  WriteFile((*systemd)->DefinitionPath() + ".d/proxy.conf",
            "[Service]\nEnvironment=https_proxy=http://other:1 'no_proxy=a b'\n");
  auto with_dropin = (*systemd)->InstalledEnvironment();
  ASSERT_TRUE(with_dropin.has_value()) << with_dropin.error().Message();
  EXPECT_EQ(**with_dropin, (ServiceEnvironment{{"https_proxy", "http://other:1"},
                                               {"no_proxy", "a b"},
                                               {"HTTPS_PROXY", c.environment[0].second},
                                               {"NO_PROXY", ".corp"}}));
  ASSERT_TRUE((*systemd)->Uninstall().has_value());
  EXPECT_FALSE(std::filesystem::exists(env_file));

  auto launchd = NewServiceManager(c, "darwin");
  mode_t old_umask = ::umask(0);  // whatever the mask, the job is the owner's only
  auto installed = (*launchd)->Install();
  ::umask(old_umask);
  ASSERT_TRUE(installed.has_value());
  ASSERT_EQ(::stat((*launchd)->DefinitionPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*(*launchd)->InstalledEnvironment(), c.environment);
}

TEST(EnvironmentParsingTest, ReadsTheFormsSystemdAccepts) {
  EXPECT_EQ(ParseSystemdEnvironment(R"(A=1 "B=two words" C="x\"y" 'D=\n' E=\x41%%)"),
            (ServiceEnvironment{
                {"A", "1"}, {"B", "two words"}, {"C", "x\"y"}, {"D", "\\n"}, {"E", "A%"}}));
  EXPECT_EQ(ParseSystemdEnvironment("  =x novalue"), ServiceEnvironment{});
  EXPECT_EQ(
      ParseEnvironmentFile("# comment\n; other\nA=1\n B = \"x \\\"q\\\" \\n\"\nC='$HOME'\n"
                           "D=plain\\ value  \nnot an assignment\n"),
      (ServiceEnvironment{{"A", "1"}, {"B", "x \"q\" \\n"}, {"C", "$HOME"}, {"D", "plain value"}}));
  // A file an operator edited may end without a line feed: its last line counts (it hung the
  // reader, and with it -status and -check).
  EXPECT_EQ(ParseEnvironmentFile("A=1\nB=2"), (ServiceEnvironment{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(ParseEnvironmentFile("NO_PROXY=.corp"), (ServiceEnvironment{{"NO_PROXY", ".corp"}}));
  EXPECT_EQ(ParseLaunchdEnvironment("<plist><dict><key>Label</key><string>x</string></dict>"),
            ServiceEnvironment{});
}

TEST_F(ServiceManagerTest, ControlAcceptsExactlyFiveWords) {
  auto m = Make("linux");
  auto bad = Control(*m, "Start");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Unknown action Start");
  EXPECT_TRUE(Control(*m, "restart").has_value());
  WriteFile(dir_.Join("systemctl.rc"), "1");
  auto failed = Control(*m, "stop");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("Failed to stop Tavik Supervisor Service: "));
  EXPECT_EQ(Calls(),
            "systemctl stop com.tavik.supervisor-1.6.6.service\n"
            "systemctl start com.tavik.supervisor-1.6.6.service\n"
            "systemctl stop com.tavik.supervisor-1.6.6.service\n");
  EXPECT_FALSE(NewServiceManager(Config(), "windows").has_value());
}

}  // namespace
}  // namespace tavik::platform
