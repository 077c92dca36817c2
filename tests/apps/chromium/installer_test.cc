// The browser installers: choice by platform, their commands, downloads and failures.
#include "apps/chromium/installer.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "utils/transfer_test_helpers.h"

namespace tavik::apps::chromium {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavik::testing::LogCapture;
using tavik::testing::ReadFile;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;

// Records the command lines it is given; the command whose line starts with `fail_prefix`
// fails.
class RecordingRunner : public CommandRunner {
 public:
  // Run joins the name and args with single spaces and records the line before deciding whether to
  // fail. A failing command therefore still appears as the last entry of Lines(). For example,
  // with fail_prefix_ "apt-get install -y fonts", "apt-get install -y chromium" succeeds and
  // "apt-get install -y fonts-liberation" fails.
  base::Status Run(std::stop_token, const std::string& name,
                   const std::vector<std::string>& args) override {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    // mu_ serializes appends here with Lines(), which copies lines_ under the same lock.
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    // The emptiness check matters because starts_with("") is true for every line, so without it an
    // unset prefix would make every command fail.
    if (!fail_prefix_.empty() && line.starts_with(fail_prefix_)) {
      return base::Fail(base::Errorf("exit status 100"));
    }
    return {};
  }
  // Lines returns a copy, so callers compare it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // fail_prefix_ is set before Install runs and is only read afterwards, inside Run.
  std::string fail_prefix_;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records the downloads it is asked for and writes `content` as the downloaded file.
class RecordingDownloader : public FileDownloader {
 public:
  // url and dest_dir are stored before the fail check, so a failed download still shows which
  // directory the installer chose. On success it writes content to dest_dir/file_name and returns
  // that path.
  base::Result<std::string> Download(std::stop_token, const std::string& url,
                                     const std::string& file_name,
                                     const std::string& dest_dir) override {
    this->url = url;
    this->dir = dest_dir;
    if (fail) return base::Fail(base::Errorf("error downloading file at URL {}: boom", url));
    std::string path = (fs::path(dest_dir) / file_name).string();
    WriteFile(path, content);
    // seen_file is captured during the call because the installer may delete the directory
    // afterwards. The tests then see the file existed even though dir is gone.
    seen_file = fs::exists(path);
    return path;
  }
  // content defaults to "rpm"; the Windows test replaces it with the bytes of a real zip archive.
  std::string url, dir, content = "rpm";
  bool fail = false;
  bool seen_file = false;
};

// kind() reports which installer class was built by trying dynamic_cast in a fixed order, where
// the first match wins. An error is returned as its message, so success and failure compare as
// strings alike.
TEST(NewChromeInstallerTest, ChoosesByPlatformName) {
  LogCapture logs;
  auto runner = std::make_shared<RecordingRunner>();
  auto downloader = std::make_shared<RecordingDownloader>();
  auto kind = [&](std::string_view platform) -> std::string {
    auto inst = newChromeInstaller(platform, runner, downloader, "/home");
    if (!inst) return inst.error().Message();
    ChromeInstaller* p = inst->get();
    if (dynamic_cast<AmazonLinuxInstaller*>(p)) return "amazon";
    if (dynamic_cast<WindowsInstaller*>(p)) return "windows";
    if (dynamic_cast<UbuntuPPAInstaller*>(p)) return "ubuntu";
    if (dynamic_cast<AptInstaller*>(p)) return "apt";
    if (dynamic_cast<DNFInstaller*>(p)) return "dnf";
    if (dynamic_cast<BrewInstaller*>(p)) return "brew";
    return "?";
  };
  EXPECT_EQ(kind("amazon"), "amazon");
  // Matching ignores case and finds the platform name inside a longer string, as "Microsoft
  // Windows 11" shows.
  EXPECT_EQ(kind("Microsoft Windows 11"), "windows");
  EXPECT_EQ(kind("UBUNTU"), "ubuntu");
  EXPECT_EQ(kind("debian"), "apt");
  EXPECT_EQ(kind("Raspbian"), "apt");
  EXPECT_EQ(kind("fedora"), "dnf");
  EXPECT_EQ(kind("darwin"), "brew");
  EXPECT_EQ(kind("ubuntu-on-windows"), "windows");  // the table's order decides
  // The unsupported-platform message carries the lowercased name: "CentOS" is reported as
  // "centos".
  EXPECT_EQ(kind("CentOS"), "unsupported platform: centos");
  // Only the spelling "amazon" selects the Amazon installer; "amzn" is refused.
  EXPECT_EQ(kind("amzn"), "unsupported platform: amzn");
  EXPECT_TRUE(logs.Contains("Using Ubuntu PPA Chrome installer (xtradeb/apps)"));
  EXPECT_TRUE(logs.Contains("Using Apt Chrome installer for Debian"));
  // Choosing an installer runs no command; commands run only from Install.
  EXPECT_TRUE(runner->Lines().empty());
}

TEST(PackageManagerInstallerTest, RunCommandsInOrderAndStopAtTheFirstFailure) {
  struct Case {
    std::string platform;
    std::vector<std::string> lines;
    std::string binary;
    std::string fail_prefix;
    std::string error;
  };
  // Each case lists the exact commands expected, and a failing case's list ends at the failing
  // command, which shows the later steps were skipped. For example, debian failing at "apt-get
  // update" records only that line, and chromium is never installed. In the ubuntu fonts case the
  // prefix does not match the chromium line, so all five commands run and only the last fails.
  std::vector<Case> cases = {
      {"ubuntu",
       {"apt-get install -y software-properties-common", "add-apt-repository -y ppa:xtradeb/apps",
        "apt-get update", "apt-get install -y chromium", "apt-get install -y fonts-liberation"},
       "/usr/bin/chromium", "", ""},
      {"ubuntu",
       {"apt-get install -y software-properties-common", "add-apt-repository -y ppa:xtradeb/apps"},
       "", "add-apt-repository", "adding xtradeb/apps PPA: exit status 100"},
      {"ubuntu",
       {"apt-get install -y software-properties-common", "add-apt-repository -y ppa:xtradeb/apps",
        "apt-get update", "apt-get install -y chromium", "apt-get install -y fonts-liberation"},
       "", "apt-get install -y fonts", "apt install fonts-liberation failed: exit status 100"},
      {"debian", {"apt-get update", "apt-get install -y chromium"}, "/usr/bin/chromium", "", ""},
      {"debian", {"apt-get update"}, "", "apt-get update", "apt update failed: exit status 100"},
      {"debian", {"apt-get update", "apt-get install -y chromium"}, "", "apt-get install",
       "apt install failed: exit status 100"},
      {"fedora", {"dnf install -y chromium"}, "/usr/bin/chromium-browser", "", ""},
      {"fedora", {"dnf install -y chromium"}, "", "dnf", "dnf install failed: exit status 100"},
      {"darwin", {"brew install --cask chromium"},
       "/Applications/Chromium.app/Contents/MacOS/Chromium", "", ""},
      {"darwin", {"brew install --cask chromium"}, "", "brew",
       "brew install failed: exit status 100"},
  };
  for (const auto& c : cases) {
    // Platforms repeat across cases, so the trace names the prefix too.
    SCOPED_TRACE(c.platform + " failing at '" + c.fail_prefix + "'");
    auto runner = std::make_shared<RecordingRunner>();
    runner->fail_prefix_ = c.fail_prefix;
    auto inst = newChromeInstaller(c.platform, runner, std::make_shared<RecordingDownloader>(), "/h");
    ASSERT_TRUE(inst);
    // A default stop token never requests a stop, so every step gets to run.
    auto result = (*inst)->Install({});
    EXPECT_EQ(runner->Lines(), c.lines);
    if (c.error.empty()) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->BinaryPath, c.binary);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
}

TEST(AmazonLinuxInstallerTest, DownloadsTheRPMIntoATemporaryDirectoryAndInstallsIt) {
  auto runner = std::make_shared<RecordingRunner>();
  auto downloader = std::make_shared<RecordingDownloader>();
  // The third argument is the download base; the expected URL is that base followed by a fixed RPM
  // path.
  AmazonLinuxInstaller installer(runner, downloader, "http://127.0.0.1:9");
  auto result = installer.Install({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->BinaryPath, "/usr/bin/google-chrome-stable");
  EXPECT_EQ(downloader->url, "http://127.0.0.1:9/linux/direct/google-chrome-stable_current_x86_64.rpm");
  // The RPM goes into a fresh directory whose name starts with chromium-install-. seen_file shows
  // the file existed during the download, and the check below shows the directory is gone once
  // Install returns.
  EXPECT_THAT(fs::path(downloader->dir).filename().string(), StartsWith("chromium-install-"));
  EXPECT_TRUE(downloader->seen_file);
  EXPECT_FALSE(fs::exists(downloader->dir));
  // yum is the only command and gets the full path of the downloaded RPM.
  EXPECT_THAT(runner->Lines(),
              ElementsAre("yum install -y " + downloader->dir +
                          "/google-chrome-stable_current_x86_64.rpm"));

  // The same installer is reused; the failing download records a new dir before failing, so the
  // check below covers the second temporary directory. The error keeps the downloader's message
  // behind the "downloading Chrome RPM: " prefix.
  downloader->fail = true;
  auto failed = installer.Install({});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("downloading Chrome RPM: error downloading file"));
  EXPECT_FALSE(fs::exists(downloader->dir));
}

TEST(WindowsInstallerTest, ReplacesTheInstallDirectoryWithTheArchive) {
  TempDir home;
  // The download base comes from TAVIK_DOWNLOAD_BASE_URL instead of a constructor argument.
  ScopedEnv base("TAVIK_DOWNLOAD_BASE_URL", "http://downloads.test");
  WriteFile(home.path() / "apps" / "chromium" / "old.dll", "old");
  auto downloader = std::make_shared<RecordingDownloader>();
  {
    TempDir tmp;
    utils::testing::WriteArchive(tmp.Join("c.zip"), utils::testing::Format::kZip,
                                 {{"chrome.exe", AE_IFREG, 0755, "MZ"},
                                  {"locales/en.pak", AE_IFREG, 0644, "x"}});
    downloader->content = ReadFile(tmp.Join("c.zip"));
  }
  WindowsInstaller installer(std::make_shared<RecordingRunner>(), downloader, home.path().string());
  auto result = installer.Install({});
  ASSERT_TRUE(result);
  fs::path dir = home.path() / "apps" / "chromium";
  EXPECT_EQ(result->BinaryPath, (dir / "chrome.exe").string());
  // The URL is the environment's base followed by a fixed archive path.
  EXPECT_EQ(downloader->url, "http://downloads.test/chrome/chrome-windows-143.0.zip");
  EXPECT_THAT(fs::path(downloader->dir).filename().string(), StartsWith("tavik-chromium-install-"));
  EXPECT_FALSE(fs::exists(downloader->dir));
  EXPECT_EQ(ReadFile(dir / "chrome.exe"), "MZ");
  EXPECT_TRUE(fs::exists(dir / "locales" / "en.pak"));
  // old.dll is gone, so the install directory is replaced as a whole, not merged into.
  EXPECT_FALSE(fs::exists(dir / "old.dll"));
}

// The real runner with stand-in package managers first in PATH.
class ExecRunnerTest : public ::testing::Test {
 protected:
  // StandIn writes an executable shell script named after the program into bin_. Because bin_
  // comes first in PATH, running that program name reaches the script.
  void StandIn(const std::string& name, const std::string& body) {
    fs::path p = bin_.path() / name;
    WriteFile(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  // The scripts append to calls.log next to themselves, found through dirname "$0".
  std::string Calls() { return ReadFile(bin_.path() / "calls.log"); }

  TempDir bin_;
  // path_ is declared after bin_, so bin_ already exists when its path is read; members are
  // initialized in declaration order.
  ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
};

TEST_F(ExecRunnerTest, RunsTheAptStepsThroughThePath) {
  // The script also prints "noise" to stdout; the install still succeeds, so output alone does not
  // fail a step.
  StandIn("apt-get", "echo \"apt-get $*\" >> \"$(dirname \"$0\")/calls.log\"; echo noise\n");
  auto inst = NewChromeInstaller("debian", "/unused");
  ASSERT_TRUE(inst);
  auto result = (*inst)->Install({});
  ASSERT_TRUE(result);
  // NewChromeInstaller takes no runner or downloader, and the log shows its two apt-get calls
  // reached the script through PATH, in order.
  EXPECT_EQ(Calls(), "apt-get update\napt-get install -y chromium\n");
}

TEST_F(ExecRunnerTest, ReportsExitStatusSignalAndMissingPrograms) {
  StandIn("dnf", "exit 7\n");
  // kill -9 $$ kills the script's own shell, so the program ends by signal, not by exit code.
  StandIn("brew", "kill -9 $$\n");
  ExecRunner runner;
  auto exit7 = runner.Run({}, "dnf", {"install"});
  ASSERT_FALSE(exit7);
  EXPECT_EQ(exit7.error().Message(), "exit status 7");
  auto killed = runner.Run({}, "brew", {});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "signal: killed");
  auto missing = runner.Run({}, "yum", {});
  ASSERT_FALSE(missing);
  // A program that cannot be started is reported with the "fork/exec <name>: " prefix.
  EXPECT_THAT(missing.error().Message(), StartsWith("fork/exec yum: "));

  // The stop is requested before Run is called. The result is a kCanceled error, and the missing
  // "ran" file shows the script never started.
  std::stop_source cancelled;
  cancelled.request_stop();
  StandIn("apt-get", "touch \"$(dirname \"$0\")/ran\"\n");
  auto st = runner.Run(cancelled.get_token(), "apt-get", {"update"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_FALSE(fs::exists(bin_.path() / "ran"));
}

}  // namespace
}  // namespace tavik::apps::chromium
