/*
 * Tests the upgrader's separate steps: building installer names and URLs from version,
 * environment, OS and architecture; downloading a file through an HTTP client the test routes; and
 * extracting the supervisor executable from a tar.gz or, on darwin, from a package expanded by
 * pkgutil found on PATH. Error messages are checked verbatim, because Install embeds them in its
 * own messages. Three fixtures share UpgradeTest's home and clock; the download one swaps in a
 * supervisor whose context routes HTTP to a client the test controls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "build_config.h"
#include "testing/fake_http_client.h"
#include "upgrade_fixture.h"

namespace tavik::supervisor {
namespace {

using testing::ReadFile;
using testing::Respond;
using testing::ScopedEnv;
using testing::WriteFile;

using InstallerTest = UpgradeTest;

TEST_F(InstallerTest, NamesAndURLs) {
  // The default OS and architecture are linux and amd64, with a .tar.gz extension; the version
  // gets a "v" prefix.
  EXPECT_EQ(sup_->Upgrader().installer("1.7.0"),
            "TavikSupervisorInstall-linux-amd64-v1.7.0.tar.gz");
  {
    // With the variable unset, the build-time base URL is used.
    ScopedEnv unset("TAVIK_DOWNLOAD_BASE_URL", std::nullopt);
    EXPECT_EQ(sup_->Upgrader().installerURL("1.7.0", "DEV"),
              std::string(build::kDownloadBaseURL) +
                  "/supervisor/DEV/linux/TavikSupervisorInstall-linux-amd64-v1.7.0.tar.gz");
  }
  {
    ScopedEnv empty("TAVIK_DOWNLOAD_BASE_URL", "");
    // An empty value also falls back to the build-time base.
    EXPECT_TRUE(sup_->Upgrader().installerURL("1.7.0", "").starts_with(build::kDownloadBaseURL));
  }
  // The variable replaces the base URL.
  ScopedEnv base("TAVIK_DOWNLOAD_BASE_URL", "http://127.0.0.1:9/dl");
  sup_->Upgrade.os = "darwin";
  sup_->Upgrade.arch = "arm64";
  EXPECT_EQ(sup_->Upgrader().installerExtension(), ".pkg");
  EXPECT_EQ(
      sup_->Upgrader().installerURL("1.7.0", ""),
      "http://127.0.0.1:9/dl/supervisor//darwin/TavikSupervisorInstall-darwin-arm64-v1.7.0.pkg");
}

// The installer download goes through the supervisor's HTTP seam: no server here.
class InstallerDownloadTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    // Copied across so the upgrade settings of the base fixture carry over to the new instance.
    Supervisor::UpgradeSettings upgrade = sup_->Upgrade;
    sup_ = std::make_unique<Supervisor>(state_, fake_http_ctx_);
    sup_->Upgrade = upgrade;
  }
  tavik::testing::FakeHTTPClient http_;
  // Shares the base fixture's home and clock, so only the HTTP client differs.
  tavik::testing::TestContext fake_http_ctx_{
      {.home = home_.path().string(), .clock = &clock_, .http = &http_}};
};

TEST_F(InstallerDownloadTest, SucceedsOnlyOn200) {
  const std::string url = sup_->Upgrader().installerURL("1.7.0", "");
  const std::string dest = Home("a/b/c/installer.tar.gz");
  const std::string installer(300000, 'i');
  // Routes are keyed by method and the installer name.
  http_.Route("GET", sup_->Upgrader().installer("1.7.0"), Respond(200, installer));
  ASSERT_TRUE(sup_->Upgrader().downloadFile({}, url, dest));  // missing directories are created
  EXPECT_TRUE(ReadFile(dest) == installer);
  EXPECT_TRUE(logs_.Contains("Successfully downloaded file from " + url + " to " + dest));
  ASSERT_EQ(http_.Requests().size(), 1u);
  EXPECT_EQ(http_.Requests()[0].method, "GET");
  EXPECT_EQ(http_.Requests()[0].url, url);

  // Only 200 counts: other 2xx answers and redirects fail as well.
  for (int status : {201, 204, 302, 404, 500}) {
    SCOPED_TRACE(status);
    http_.Route("GET", sup_->Upgrader().installer("1.7.0"),
                Respond(status, "<html>error page</html>"));
    auto st = sup_->Upgrader().downloadFile({}, url, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "downloadFile failed with Status Code " + std::to_string(status));
    EXPECT_EQ(ReadFile(dest), "");  // the truncated file stays, without the error page
  }
}

TEST_F(InstallerDownloadTest, Errors) {
  const std::string url = sup_->Upgrader().installerURL("1.7.0", "");
  const std::string dest = Home("x/installer");
  // A transport failure, wrapped with the URL.
  http_.Route("GET", sup_->Upgrader().installer("1.7.0"),
              base::Fail(base::Error("connection refused")));
  auto refused = sup_->Upgrader().downloadFile({}, url, dest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "error downloading file at URL " + url + ": connection refused");

  // An unparsable URL fails while building the request, before anything is sent.
  auto bad_url = sup_->Upgrader().downloadFile({}, "http://[oops/x", dest);
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().Message().starts_with("error creating request for URL http://[oops/x: "));

  WriteFile(Home("file"), "");
  // The parent "file" is a regular file, so creating the directories fails before any request.
  auto no_dir = sup_->Upgrader().downloadFile({}, url, Home("file/sub/installer"));
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().Message().starts_with("error creating directory before download: "));
  // Only the refused request reached the client.
  EXPECT_EQ(http_.Count(), 1u);  // neither of the last two sent anything

  // A full disk while the body arrives.
  http_.Route("GET", sup_->Upgrader().installer("1.7.0"), Respond(200, "installer"));
  // Writes to /dev/full fail with ENOSPC, which surfaces as a copy error naming the request.
  auto full = sup_->Upgrader().downloadFile({}, url, "/dev/full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "error copying file after download: Get \"" + url +
                                        "\": write /dev/full: no space left on device");

  std::stop_source stop;
  // An already-stopped token makes the download return kCanceled.
  stop.request_stop();
  auto canceled = sup_->Upgrader().downloadFile(stop.get_token(), url, dest);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::kCanceled));
}

class ExtractTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    // A stand-in pkgutil that expands the "package" (a tar.gz here) like --expand-full would.
    WriteFile(tools_.Join("pkgutil"),
              "#!/bin/sh\n[ \"$1\" = --expand-full ] || exit 2\n"
              "[ -e \"$2.fail\" ] && exit 3\nmkdir -p \"$3\" && tar -xzf \"$2\" -C \"$3\"\n");
    // Makes the script executable for the user running the tests.
    std::filesystem::permissions(tools_.Join("pkgutil"), std::filesystem::perms::owner_all);
  }
  // Builds an installer that carries the given version's executable with a fixed script body,
  // saved under 1.7.0/installer.
  std::string Package(const std::string& version, const std::string& name) {
    std::string path = Home("1.7.0/installer/" + name);
    EXPECT_TRUE(devbackend::BuildInstaller(path, version, "#!/bin/sh\necho new\n"));
    return path;
  }
  testing::TempDir tools_;
};

TEST_F(ExtractTest, BothFlavoursLeaveOnlyTheExecutable) {
  // Prepends the tools directory so the darwin flavour runs the script instead of any system
  // pkgutil.
  ScopedEnv path("PATH", tools_.path().string() + ":" + std::getenv("PATH"));
  for (const char* os : {"linux", "darwin"}) {
    SCOPED_TRACE(os);
    sup_->Upgrade.os = os;
    // The name ends in .pkg on darwin, but the content is a tar.gz in both rounds, which the
    // script unpacks.
    std::string pkg = Package("1.7.0", sup_->Upgrader().installer("1.7.0"));
    auto st = sup_->Upgrader().extractSupervisor(pkg, Home("1.7.0"), "1.7.0");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ReadFile(Home("1.7.0/TavikSupervisorService")), "#!/bin/sh\necho new\n");
    EXPECT_EQ(::access(Home("1.7.0/TavikSupervisorService").c_str(), X_OK), 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(Home("1.7.0"))) {
      left.push_back(e.path().filename().string());
    }
    // The extraction directory and the installer are gone; only the executable remains.
    EXPECT_EQ(left, std::vector<std::string>{"TavikSupervisorService"});
    // The next flavour starts from an empty directory.
    std::filesystem::remove_all(Home("1.7.0"));
  }
}

TEST_F(ExtractTest, Failures) {
  // An installer of another version does not hold this version's executable.
  std::string pkg = Package("1.6.9", "other.tar.gz");
  auto wrong = sup_->Upgrader().extractSupervisor(pkg, Home("1.7.0"), "1.7.0");
  ASSERT_FALSE(wrong);
  // Extraction looks for the executable under the requested version's path inside tmp/Payload, so
  // an installer built for 1.6.9 fails at that rename.
  EXPECT_TRUE(wrong.error().Message().starts_with("rename " + Home("1.7.0/tmp/Payload/Library/"
                                                                   "TavikSupervisor/1.7.0/"
                                                                   "TavikSupervisorService")))
      << wrong.error().Message();

  sup_->Upgrade.os = "darwin";
  {
    ScopedEnv path("PATH", tools_.path().string() + ":" + std::getenv("PATH"));
    // A ".fail" file next to the package makes the script exit 3; only the exit status is
    // reported.
    WriteFile(pkg + ".fail", "");
    auto failing = sup_->Upgrader().extractSupervisor(pkg, Home("1.7.0"), "1.7.0");
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().Message(), "exit status 3");
  }
  // No pkgutil can be found on this PATH, so starting it fails.
  ScopedEnv path("PATH", tools_.path().string() + "/none");
  auto missing = sup_->Upgrader().extractSupervisor(pkg, Home("1.7.0"), "1.7.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec pkgutil: no such file or directory");
}

}  // namespace
}  // namespace tavik::supervisor
