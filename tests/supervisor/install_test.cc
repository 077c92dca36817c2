/*
 * Tests the supervisor's Install path for a version other than the running one against a
 * development backend. The path covers download, checksum check, extraction, the new version's
 * service commands, a timed wait for the new version to claim the hand-over file, and rollback.
 * The fixture publishes a shell-script installer whose commands append to calls.log, so each test
 * compares that log, the symlink target and the files left in the home directory. Waits run on the
 * fixture's clock: a test runs Install on a thread and waits until the start step has written its
 * marker and Install is blocked on the clock. It then advances time or cancels. Repeated failed
 * attempts end with the version recorded as skipped.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "api/res/res.h"
#include "testing/fake_app.h"
#include "testing/scoped_env.h"
#include "upgrade_fixture.h"

namespace tavik::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

// The version every test installs; it also appears literally in expected log lines, error messages
// and the search of db.local, which must change with it.
constexpr char kNew[] = "7.7.7";

class InstallTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    // Install downloads the published installer from this backend, and ConfirmedTakeOver reads the
    // backend's request log afterwards.
    StartBackend();
    // The new version's executable: records its commands, and on "stop" which names of the
    // hand-over file exist; "start" confirms the take-over (claims the file) when the file
    // "confirm" exists, "install" fails when "fail_install" exists.
    const std::string h = Home();
    // $1 is always "-service", so $2 is the command, as calls.log shows ("-service install").
    // Field 6 of /proc/$$/stat is the shell's session ID, compared with getsid(0) later. The mv is
    // the claim of the hand-over file. "started" is written last, so once InstallAndWait sees it,
    // any claim has already happened.
    checksum_ =
        PublishInstaller(kNew,
                         "#!/bin/sh\n"
                         "echo \"$*\" >> " +
                             h +
                             "/calls.log\n"
                             "if [ \"$2\" = install ] && [ -e " +
                             h +
                             "/fail_install ]; then exit 1; fi\n"
                             "if [ \"$2\" = stop ]; then ls " +
                             h + " | grep prev_ >> " + h +
                             "/calls.log; fi\n"
                             "if [ \"$2\" = start ]; then\n"
                             "  awk '{print $6}' /proc/$$/stat > " +
                             h +
                             "/start_sid\n"
                             "  [ -e " +
                             h + "/confirm ] && mv " + h + "/prev_supervisor_version.txt " + h +
                             "/prev_supervisor_version.confirmed\n"
                             "  echo done > " +
                             h +
                             "/started\n"
                             "fi\n");
  }

  // No ForceInstall here, so these tests take the regular upgrade path to another version rather
  // than the reinstall path.
  api::res::AppConfig Instruction() const {
    return {.Action = "install", .Version = kNew, .Checksum = checksum_};
  }

  std::string InstallerPath() const {
    // Install saves the download in the new version's own installer/ directory; error messages
    // quote this path.
    return Home(std::string(kNew) + "/installer/" + sup_->Upgrader().installer(kNew));
  }

  // Runs Install on a thread, waits for the new version's "start" to have run and for the wait
  // to begin, then calls `during_wait` (which ends the wait one way or another).
  base::Status InstallAndWait(const std::function<void()>& during_wait) {
    // Written by the thread and read only after join, so the read sees the thread's write.
    std::optional<base::Status> result;
    std::jthread t([&] { result = sup_->Install(stop_.get_token(), Instruction()); });
    // The start step has run, so the new executable was installed and started before the wait.
    EXPECT_TRUE(AwaitFile("started", "done"));
    // Install is now blocked on the clock, so an Advance or a cancellation reaches the wait
    // instead of racing ahead of it.
    EXPECT_TRUE(clock_.AwaitWaiters(1));
    during_wait();
    t.join();
    // A later call in the same test would otherwise find the old marker and stop waiting too
    // early.
    std::filesystem::remove(Home("started"));
    return *result;
  }

  std::string RunningLink() const {
    // The executable of the version this test binary reports; after a rollback the symlink points
    // here again.
    return Home(Supervisor::Version() + "/TavikSupervisorService");
  }

  std::string checksum_;
  // Passed to Install as its stop token; once request_stop was called it stays stopped, so
  // StoppingTheService replaces it each round.
  std::stop_source stop_;
};

TEST_F(InstallTest, ConfirmedTakeOver) {
  // Makes the start step rename the hand-over file to .confirmed.
  WriteFile(Home("confirm"), "");
  // Only the end-to-end tests' executable of the previous version honours this.
  testing::ScopedEnv short_wait("TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS", "1000");
  // Advancing 60 s ends the one-minute wait; the hand-over file is gone by then, so Install
  // reports success.
  auto st = InstallAndWait([&] { clock_.Advance(60s); });
  ASSERT_TRUE(st) << st.error().Message();

  // Neither stop nor uninstall ran, and no prev_ listing appears because only the stop step writes
  // one.
  EXPECT_EQ(ReadFile(Home("calls.log")), "-service install\n-service start\n");
  EXPECT_EQ(LinkTarget(), Home(std::string(kNew) + "/TavikSupervisorService"));
  EXPECT_EQ(::access(LinkTarget().c_str(), X_OK), 0);
  // The downloaded installer and the extraction directory are removed once the executable is in
  // place.
  EXPECT_FALSE(Exists(std::string(kNew) + "/installer"));
  EXPECT_FALSE(Exists(std::string(kNew) + "/tmp"));
  // Claimed by the new version: the rollback's claim at the end of the wait found nothing.
  EXPECT_FALSE(Exists("prev_supervisor_version.txt"));
  EXPECT_FALSE(Exists("prev_supervisor_version.rollback"));
  EXPECT_TRUE(Exists("prev_supervisor_version.confirmed"));
  // A successful take-over adds nothing to the attempt counter.
  EXPECT_TRUE(sup_->UpgradeAttempts.empty());
  std::string text = logs_.TakeText();
  EXPECT_NE(text.find("Waiting for new version to start (timeout: 1m0s)"), std::string::npos);
  EXPECT_NE(text.find("New supervisor version '7.7.7' started successfully"), std::string::npos);

  // The start command ran in a session of its own and left no child of this process behind.
  EXPECT_NE(std::stoi(ReadFile(Home("start_sid"))), ::getsid(0));
  // With no child left, waitpid returns -1 and sets ECHILD, so the start command was not left
  // behind as a child of this process.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto downloads = backend_->requests().Wait({.endpoint = "download_installer"}, 1, 0s, {});
  ASSERT_EQ(downloads.matches.size(), 1u);
  // The download path carries the state's environment and the OS before the installer name.
  EXPECT_EQ(downloads.matches[0].path,
            "/download/supervisor/" + state_->Env() + "/linux/" + sup_->Upgrader().installer(kNew));
}

TEST_F(InstallTest, UnconfirmedTakeOverIsRolledBackAndTheThirdSkipsTheVersion) {
  // Each failed take-over counts once; the third one marks the version skipped instead of leaving
  // a count.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Each round compares only its own commands.
    std::filesystem::remove(Home("calls.log"));
    // Without the "confirm" file the hand-over file stays unclaimed until the wait ends, which
    // triggers the rollback.
    auto st = InstallAndWait([&] { clock_.Advance(60s); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "new supervisor version '7.7.7' failed to start within 1m0s");
    // The rollback claimed the hand-over file before it stopped anything, and removes it.
    EXPECT_EQ(ReadFile(Home("calls.log")),
              "-service install\n-service start\n-service stop\nprev_supervisor_version.rollback\n"
              "-service uninstall\n");
    // The rollback removes the new version's whole directory.
    EXPECT_FALSE(Exists(kNew));
    EXPECT_FALSE(Exists("prev_supervisor_version.txt"));
    EXPECT_FALSE(Exists("prev_supervisor_version.rollback"));
    EXPECT_EQ(LinkTarget(), RunningLink());
    std::string text = logs_.TakeText();
    EXPECT_NE(text.find("New supervisor version '7.7.7' failed to confirm startup (signal file "
                        "still exists), reverting"),
              std::string::npos);
    EXPECT_NE(text.find("Upgrade failed for version 7.7.7, attempt " + std::to_string(attempt)),
              std::string::npos);
    // After the third attempt the counter is not checked; the skip at the end takes its place.
    if (attempt < 3) {
      EXPECT_EQ(sup_->UpgradeAttempts[kNew], attempt);
    }
  }
  EXPECT_TRUE(state_->IsSkippedVersion(kNew));
  // The skip is persisted: db.local holds the version as a quoted string.
  EXPECT_NE(ReadFile(Home("db.local")).find("\"7.7.7\""), std::string::npos);
  // A fourth instruction within the day installs nothing.
  std::filesystem::remove(Home("calls.log"));
  // Succeeds without running anything: calls.log is not created again.
  EXPECT_TRUE(sup_->Install({}, Instruction()));
  EXPECT_FALSE(Exists("calls.log"));
}

TEST_F(InstallTest, StoppingTheServiceEndsTheWaitWithoutRollback) {
  // The wait ends by the service's stop notification or by the stop token; both must cancel
  // without rollback.
  for (bool via_chan : {false, true}) {
    SCOPED_TRACE(via_chan);
    stop_ = std::stop_source();
    // Each round gets its own notification, so a notify from the first round cannot end the second
    // one's wait.
    sup_->StopServiceChan = std::make_shared<base::Notification>();
    auto st = InstallAndWait([&] {
      if (via_chan) {
        sup_->StopServiceChan->Notify();
      } else {
        stop_.request_stop();
      }
    });
    ASSERT_FALSE(st);
    // A cancelled wait leaves the new executable and the hand-over file in place, runs no stop or
    // uninstall, and does not count as an attempt.
    EXPECT_TRUE(st.error().Is(base::kCanceled));
    EXPECT_EQ(ReadFile(Home("calls.log")), "-service install\n-service start\n");
    EXPECT_TRUE(Exists(std::string(kNew) + "/TavikSupervisorService"));
    EXPECT_TRUE(Exists("prev_supervisor_version.txt"));
    EXPECT_TRUE(sup_->UpgradeAttempts.empty());
    std::filesystem::remove(Home("calls.log"));
  }
}

TEST_F(InstallTest, FailuresBeforeTheStartAreNotCounted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string checksum;
    // A function, because InstallerPath and installerURL read sup_ and the state when the case
    // runs.
    std::function<std::string()> want;
  };
  const std::string name = sup_->Upgrader().installer(kNew);
  const Case cases[] = {
      {"checksum differs", [] {}, std::string(64, '0'),
       [&] {
         return "error while installing new version: checksum validation failed for installer at "
                "path " + InstallerPath();
       }},
      {"checksum in upper case", [] {}, "UPPER",
       [&] {
         return "error while installing new version: checksum validation failed for installer at "
                "path " + InstallerPath();
       }},
      {"installer missing (404)",
       [&] { std::filesystem::remove(backend_dir_.path() / "downloads/supervisor/linux" / name); },
       checksum_,
       [&] {
         return "error while installing new version: error while downloading update. URL = " +
                sup_->Upgrader().installerURL(kNew, state_->Env()) + ", Path = " + InstallerPath() +
                ", Error: downloadFile failed with Status Code 404";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string checksum = c.checksum;
    if (checksum == "UPPER") {
      checksum = checksum_;
      for (char& ch : checksum) ch = static_cast<char>(std::toupper(ch));
    }
    c.arrange();
    // Default stop token: these failures happen before any wait.
    auto st = sup_->Install({}, {.Action = "install", .Version = kNew, .Checksum = checksum});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want());
    // Nothing besides the new version's directory is created: no link, no hand-over file, no
    // service command.
    EXPECT_FALSE(Exists("TavikSupervisorService"));
    EXPECT_FALSE(Exists(std::string(kNew) + "/TavikSupervisorService"));
    EXPECT_FALSE(Exists("prev_supervisor_version.txt"));
    EXPECT_FALSE(Exists("calls.log"));
    EXPECT_TRUE(sup_->UpgradeAttempts.empty());
    // Only the new version's directory holds traces.
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) {
      EXPECT_EQ(e.path().filename(), kNew);
    }
  }
}

TEST_F(InstallTest, FailingInstallCommandRemovesTheHandoverFileAndKeepsTheLink) {
  // Makes the installer's "install" command exit 1.
  WriteFile(Home("fail_install"), "");
  auto st = sup_->Install({}, Instruction());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error while running installer. Path = " + InstallerPath() +
                                      ", Error: error waiting for installing: exit status 1");
  EXPECT_FALSE(Exists("prev_supervisor_version.txt"));
  // The symlink was already switched to the new version before the install command ran, and it
  // stays there.
  EXPECT_EQ(LinkTarget(), Home(std::string(kNew) + "/TavikSupervisorService"));
  // Only the install command ran; start was never reached.
  EXPECT_EQ(ReadFile(Home("calls.log")), "-service install\n");
  EXPECT_TRUE(sup_->UpgradeAttempts.empty());
}

// Instead of service commands, container mode stops apps, saves state and replaces the process
// image through Upgrade.exec.
TEST_F(InstallTest, DockerModeReplacesTheProcessImageAfterStoppingAndSaving) {
  sup_->Upgrade.docker = true;
  auto app = std::make_shared<testing::FakeApp>("agent");
  app->state = apps::state::State::kRunning;
  state_->AddApp(app);
  std::string exec_path;
  // Returning an error keeps this process alive, so the test can inspect what happened before
  // exec.
  sup_->Upgrade.exec = [&](const std::string& path) {
    exec_path = path;
    return base::Status(base::Fail(base::Error("exec refused")));
  };
  auto st = sup_->Install({}, Instruction());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exec refused");  // returned unwrapped
  // Exec gets the resolved path of the new executable, not a symlink.
  EXPECT_EQ(exec_path, std::filesystem::canonical(Home(std::string(kNew) +
                                                       "/TavikSupervisorService")).string());
  // Running apps are stopped before exec.
  EXPECT_EQ(app->state, apps::state::State::kStopped);
  // The hand-over file holds the running version and carries the owner's execute bit.
  EXPECT_EQ(ReadFile(Home("prev_supervisor_version.txt")), Supervisor::Version());
  EXPECT_EQ(std::filesystem::status(Home("prev_supervisor_version.txt")).permissions() &
                std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  // The state, including the app, was saved to db.local before exec.
  EXPECT_NE(ReadFile(Home("db.local")).find("\"agent\""), std::string::npos);
  EXPECT_FALSE(Exists("calls.log"));  // no service command
  EXPECT_TRUE(logs_.Contains("Docker self-update: exec to " + exec_path + " (version 7.7.7)"));
}

TEST_F(InstallTest, UpdateSymlinkReplacesWhateverIsThere) {
  // A regular file where the link belongs is replaced.
  WriteFile(Home("TavikSupervisorService"), "a regular file");
  ASSERT_TRUE(sup_->Upgrader().updateSymlink("1.2.3"));
  EXPECT_EQ(LinkTarget(), Home("1.2.3/TavikSupervisorService"));  // the target need not exist
  EXPECT_TRUE(logs_.Contains("Old symlink '" + Home("TavikSupervisorService") + "' removed"));
  // An existing link is replaced as well.
  ASSERT_TRUE(sup_->Upgrader().updateSymlink("1.2.4"));
  EXPECT_EQ(LinkTarget(), Home("1.2.4/TavikSupervisorService"));
  std::filesystem::remove(Home("TavikSupervisorService"));
  // An empty directory in the link's place is replaced too.
  std::filesystem::create_directory(Home("TavikSupervisorService"));
  ASSERT_TRUE(sup_->Upgrader().updateSymlink("1.2.5"));
  EXPECT_EQ(LinkTarget(), Home("1.2.5/TavikSupervisorService"));
  // Nothing is left beside the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path()), {}), 1);
}

}  // namespace
}  // namespace tavik::supervisor
