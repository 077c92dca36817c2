// The browser application: its record, its actions and the installation around the installers.
#include "apps/chromium/chromium.h"

#include <time.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/convert.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace tavik::apps::chromium {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tavik::testing::LogCapture;
using tavik::testing::ReadFile;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;

// An installer that counts its runs and reports `binary`, or fails with `error`.
class FakeInstaller : public ChromeInstaller {
 public:
  // runs points at the fixture's counter, which every installer made for the fixture increments.
  FakeInstaller(int* runs, std::string binary, std::string error)
      : runs_(runs), binary_(std::move(binary)), error_(std::move(error)) {}
  // The run is counted before the error check, so failing runs count too; a non-empty error_ fails
  // with exactly that text.
  base::Result<InstallResult> Install(std::stop_token) override {
    ++*runs_;
    if (!error_.empty()) return base::Fail(base::Errorf("{}", error_));
    return InstallResult{binary_};
  }

 private:
  int* runs_;
  std::string binary_, error_;
};

class ChromiumTest : public ::testing::Test {
 protected:
  // The browser file must exist for the link and the "already installed" check; removing it later
  // makes the binary count as missing.
  ChromiumTest() { WriteFile(browser_, "ELF"); }

  // host_info reads platform_ and host_error_ at call time, so a test can change them between
  // actions on one app; make_installer records each platform it is asked for and refuses "centos".
  std::shared_ptr<Chromium> Make(std::string version, std::string action = "install") {
    return NewApp(std::move(version), std::move(action), "DEV", nullptr, ctx_,
                  Options{.host_info = [this]() -> base::Result<HostInfo> {
                         if (!host_error_.empty()) return base::Fail(base::Errorf("{}", host_error_));
                         return HostInfo{platform_, "debian", "12"};
                       },
                       .make_installer = [this](std::string_view platform, const std::string&)
                           -> base::Result<std::unique_ptr<ChromeInstaller>> {
                         platforms_.emplace_back(platform);
                         if (platform == "centos") {
                           return base::Fail(base::Errorf("unsupported platform: centos"));
                         }
                         // install_error_ is copied when the installer is made, so a change
                         // affects only installers made afterwards.
                         return std::make_unique<FakeInstaller>(&runs_, browser_.string(),
                                                                install_error_);
                       }});
  }
  fs::path Folder() const { return home_.path() / "apps" / "chromium"; }

  TempDir home_;
  tavik::testing::TestContext ctx_{
      {.home = home_.path().string(), .real_clock = true, .real_http = true}};
  TempDir usr_;
  // Placed outside the app folder, so the symlink in the folder points across directories.
  fs::path browser_ = usr_.path() / "bin" / "chromium";
  std::string platform_ = "debian";
  std::string host_error_, install_error_;
  std::vector<std::string> platforms_;
  int runs_ = 0;
  LogCapture logs_;
};

// Traced: first action runs the installer (runs_ 1), the second finds version and link and runs
// nothing, deleting the browser forces run 2, and a new version forces run 3.
TEST_F(ChromiumTest, InstallsLinksAndRecordsTheVersion) {
  auto app = Make("120.0");
  ASSERT_TRUE(app->PerformAction({}, {}));
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(platforms_, std::vector<std::string>{"debian"});
  EXPECT_EQ(fs::read_symlink(Folder() / "chromium"), browser_);
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "120.0");
  EXPECT_EQ(app->State(), state::State::kIdle);
  EXPECT_TRUE(logs_.Contains("Host info: platform=debian, family=debian, version=12"));
  EXPECT_TRUE(logs_.Contains("Chromium installation completed successfully"));

  // Installed: the next poll runs nothing.
  ASSERT_TRUE(app->PerformAction({}, {}));
  EXPECT_EQ(runs_, 1);
  EXPECT_TRUE(logs_.Contains("Chromium already installed (version tracking: 120.0, symlink: " +
                             (Folder() / "chromium").string() + " -> " + browser_.string() + ")"));

  // The browser removed by hand: reinstalled.
  fs::remove(browser_);
  ASSERT_TRUE(app->PerformAction({}, {}));
  EXPECT_EQ(runs_, 2);
  EXPECT_TRUE(logs_.Contains("Chromium version file exists but binary missing, reinstalling"));

  // A new version text reinstalls.
  app->Update({.Action = "install", .Version = "121.0"}, "DEV");
  ASSERT_TRUE(app->PerformAction({}, {}));
  EXPECT_EQ(runs_, 3);
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "121.0");
}

TEST_F(ChromiumTest, EmptyVersionAndUnreadableVersionFile) {
  auto app = Make("");
  ASSERT_TRUE(app->Install({}, {}));
  // With an empty version the file records the word "installed" rather than a version.
  EXPECT_EQ(ReadFile(Folder() / "current_version.txt"), "installed");
  // An empty version counts as installed whatever the file names.
  WriteFile(Folder() / "current_version.txt", " 99.1\n");
  ASSERT_TRUE(app->Install({}, {}));
  EXPECT_EQ(runs_, 1);

  // A directory in the version file's place reads as "unknown", which only an empty Version
  // matches; writing the version file then fails and is only logged.
  fs::remove(Folder() / "current_version.txt");
  fs::create_directories(Folder() / "current_version.txt");
  ASSERT_TRUE(app->Install({}, {}));
  EXPECT_EQ(runs_, 1);
  // "5.0" does not match "unknown", so the installer runs; writing the version file then fails on
  // the directory and is logged without failing Install.
  app->SetVersion("5.0");
  ASSERT_TRUE(app->Install({}, {}));
  EXPECT_EQ(runs_, 2);
  EXPECT_TRUE(logs_.Contains("Error while reading version file: "));
  EXPECT_TRUE(logs_.Contains("Error writing version file: "));
}

TEST_F(ChromiumTest, InstallFailures) {
  host_error_ = "no os-release";
  auto app = Make("1");
  auto st = app->PerformAction({}, {});
  ASSERT_FALSE(st);
  // PerformAction adds "error installing chromium" around the host-info error; Install called
  // directly adds only its own prefixes.
  EXPECT_EQ(st.error().Message(), "error installing chromium: error getting host info: no os-release");

  host_error_.clear();
  platform_ = "centos";
  st = app->Install({}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to create Chrome installer: unsupported platform: centos");

  platform_ = "darwin";
  install_error_ = "brew install failed: exit status 1";
  st = app->Install({}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to install Chrome: brew install failed: exit status 1");
  // A failed installer leaves no version file, so the next poll tries again.
  EXPECT_FALSE(fs::exists(Folder() / "current_version.txt"));
}

// The browser's installation follows the agent's rule: three failures in a row, then the
// instruction is held (no installer run, the poll not failed, the state Error), kept in the
// record, until the instruction changes.
TEST_F(ChromiumTest, FailingInstallationIsHeld) {
  install_error_ = "apt-get install failed: exit status 100";
  auto app = Make("120.0");
  // The first three failures fail the poll; from then on the poll succeeds and runs_ stays at 3.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(app->PerformAction({}, {})) << i;
  EXPECT_EQ(runs_, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(app->PerformAction({}, {})) << i;
  EXPECT_EQ(runs_, 3);
  EXPECT_EQ(app->State(), state::State::kError);
  EXPECT_TRUE(logs_.Contains("The chromium instruction install 120.0 failed 3 times in a row; held"));

  // The hold and its failure count are saved in the record, and a fresh app loaded from it is held
  // as well.
  auto record = app->MarshalJSON();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["hold"]["failures"], 3);
  auto again = Make("120.0");
  ASSERT_TRUE(again->UnmarshalJSON(*record));
  EXPECT_TRUE(again->PerformAction({}, {}));
  EXPECT_EQ(runs_, 3);

  install_error_.clear();
  // A changed instruction lifts the hold; once cleared it is dropped from the record.
  app->Update({.Action = "install", .Version = "121.0"}, "DEV");
  ASSERT_TRUE(app->PerformAction({}, {}));
  EXPECT_EQ(runs_, 4);
  EXPECT_TRUE(app->Hold().Empty());
  EXPECT_FALSE(app->MarshalJSON()->contains("hold"));
}

TEST_F(ChromiumTest, OtherActionsOnlyLog) {
  struct Case {
    std::string action, line;
  };
  for (const Case& c : std::vector<Case>{
           {"", "No action to perform"},
           {"uninstall", "unimplemented"},
           {"stop", "Stop action received, but chromium is not a managed process (no-op)"},
           {"Install", "Unknown Action Install"},
       }) {
    SCOPED_TRACE(c.action);
    auto app = Make("1", c.action);
    EXPECT_TRUE(app->PerformAction({}, {}));
    EXPECT_TRUE(logs_.Contains(c.line));
  }
  // None of the four actions ran an installer.
  EXPECT_EQ(runs_, 0);
  auto app = Make("1");
  EXPECT_TRUE(app->Start({}));
  app->Stop({}, true);
  EXPECT_TRUE(app->Uninstall({}));
  EXPECT_TRUE(logs_.Contains("Start called, but chromium is not managed as a running process (no-op)"));
  EXPECT_TRUE(logs_.Contains("Stop called, but chromium is not managed as a running process (no-op)"));
}

TEST_F(ChromiumTest, RecordTextAndConfigRequest) {
  // With TZ set to UTC and tzset applied, the timestamps in String() format the same on every
  // host.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  auto app = Make("120.0");
  app->Update({.Action = "install", .Version = "121.0", .Checksum = "abc"}, "PROD");
  // 86400 s is one day after the epoch, hence "1970-01-02 00:00:00"; first_install_ts stays 0, the
  // epoch itself.
  ASSERT_TRUE(app->UnmarshalJSON(nlohmann::json::parse(R"({"last_update_ts":86400})")));
  EXPECT_EQ(app->MarshalJSON()->dump(),
            R"({"name":"chromium","env":"PROD","version":"121.0","action":"install",)"
            R"("last_update_ts":86400,"first_install_ts":0,"checksum":"abc"})");
  EXPECT_EQ(app->String(),
            "Chromium: {\n\tName: chromium\n\tEnv: PROD\n\tVersion: 121.0\n\tState: Idle\n"
            "\tAction: install\n\tLastUpdateTS: 1970-01-02 00:00:00 +0000 UTC\n"
            "\tFirstInstallTS: 1970-01-01 00:00:00 +0000 UTC\n\tChecksum: abc\n}");
  EXPECT_EQ(app->ForgeConfigRequest(),
            nlohmann::json::parse(R"({"current_version":"121.0","status":0})"));
  // A numeric version is rejected and the earlier version stays in place.
  EXPECT_FALSE(app->UnmarshalJSON(nlohmann::json::parse(R"({"version":1})")));
  EXPECT_EQ(app->GetVersion(), "121.0");

  // Capacity 1: the first ForceUpdate fills the queue, the second finds it full and only logs.
  auto channel = std::make_shared<base::SignalQueue>(1);
  app->SetForceUpdateChan(channel);
  app->ForceUpdate();
  app->ForceUpdate();
  EXPECT_EQ(channel->Size(), 1u);
  EXPECT_TRUE(logs_.Contains("forceUpdateChan blocked, skipping force update"));
}

// A reload without a "chromium" member keeps the live browser; one with it refreshes it.
TEST_F(ChromiumTest, ConvertKeepsTheLiveObject) {
  auto app = Make("1");
  AppMap live = {{"chromium", app}};
  // An empty reload keeps the live app; the next one refreshes that same object instead of
  // replacing it.
  ASSERT_TRUE(Convert(live, {}, {{"chromium", Kind(ctx_)}}));
  ASSERT_TRUE(Convert(live, {{"chromium", nlohmann::json::parse(R"({"version":"2"})")}},
                      {{"chromium", Kind(ctx_)}}));
  EXPECT_EQ(live.at("chromium"), app);
  EXPECT_EQ(app->GetVersion(), "2");
}

// Values are read without their quotes; "amzn" becomes platform "amazon" with family "centos", the
// first word of ID_LIKE; a file without ID, or a missing file, fails.
TEST(HostInfoTest, ReadsTheDistributionFromOsRelease) {
  TempDir dir;
  WriteFile(dir.path() / "debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
  WriteFile(dir.path() / "ubuntu", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n");
  WriteFile(dir.path() / "amzn", "ID=\"amzn\"\nID_LIKE=\"centos rhel fedora\"\nVERSION_ID=\"2023\"\n");
  WriteFile(dir.path() / "none", "NAME=x\n");
  auto d = ReadOSRelease(dir.Join("debian"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->platform, "debian");
  EXPECT_EQ(d->family, "debian");
  EXPECT_EQ(d->platform_version, "12");
  auto u = ReadOSRelease(dir.Join("ubuntu"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->platform, "ubuntu");
  EXPECT_EQ(u->platform_version, "22.04");
  auto a = ReadOSRelease(dir.Join("amzn"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->platform, "amazon");
  EXPECT_EQ(a->family, "centos");
  EXPECT_FALSE(ReadOSRelease(dir.Join("none")));
  EXPECT_FALSE(ReadOSRelease(dir.Join("missing")));
}

}  // namespace
}  // namespace tavik::apps::chromium
