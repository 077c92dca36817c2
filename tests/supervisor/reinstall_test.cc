// A forced install of the running version: the executable is replaced in place, the previous one
// kept, and a watcher (the previous executable) restarts the service through the service manager,
// without a hand-over; the restarted service confirms once its update loop runs, or the watcher
// puts the previous executable back. The running installation survives every failure unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/res/res.h"
#include "testing/fake_app.h"
#include "upgrade_fixture.h"

namespace tavik::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

class ReinstallTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    StartBackend();
    // Both executables record their commands; the watcher also the home it was given.
    WriteFile(Exe(), Script("old"));
    std::filesystem::permissions(Exe(), std::filesystem::perms::owner_all);
    checksum_ = PublishInstaller(Running(), Script("new"));
  }

  static std::string Running() { return Supervisor::Version(); }
  std::string Exe() const { return Home(Running() + "/TavikSupervisorService"); }
  std::string Previous() const { return Exe() + ".previous"; }
  std::string Rejected() const { return Exe() + ".rejected"; }
  std::string Script(const std::string& who) const {
    return "#!/bin/sh\necho \"" + who + " $*\" >> " + Home("calls.log") + "\n" +
           "[ \"$1\" = -watchreinstall ] && echo \"$TAVIK_HOME $TAVIK_REINSTALL_ATTEMPT\" > " +
           Home("watcher_home") + "\n";
  }
  api::res::AppConfig Instruction(const std::string& checksum = "") const {
    return {.Action = "install",
            .Version = Running(),
            .Checksum = checksum.empty() ? checksum_ : checksum,
            .ForceInstall = true};
  }
  // Runs Install on a thread until the watcher was started and the wait for the stop began, then
  // calls `during_wait`.
  base::Status ReinstallAndWait(const std::function<void()>& during_wait) {
    std::optional<base::Status> result;
    std::jthread t([&] { result = sup_->Install(stop_.get_token(), Instruction()); });
    EXPECT_TRUE(AwaitFile("calls.log", "old -watchreinstall\n"));
    EXPECT_TRUE(clock_.AwaitWaiters(1));
    during_wait();
    t.join();
    return *result;
  }
  // What the home holds: every entry, recursively, by relative path.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) {
      out.push_back(std::filesystem::relative(e.path(), home_.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string checksum_;
  std::stop_source stop_;
};

TEST_F(ReinstallTest, ReplacesTheExecutableKeepsThePreviousAndLeavesTheRestartToAWatcher) {
  sup_->StopServiceChan = std::make_shared<base::Notification>();
  auto st = ReinstallAndWait([&] { sup_->StopServiceChan->Notify(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));

  // Only the previous executable ran, as the watcher, in this home: nothing stopped, uninstalled
  // or installed the running version's service, and the previous executable stays until the
  // restarted service confirms.
  EXPECT_EQ(ReadFile(Home("calls.log")), "old -watchreinstall\n");
  // The watcher was given the attempt that waits; its deadline is the watcher's wait and 30 s.
  const std::string record = ReadFile(Exe() + ".attempt");
  const std::string attempt = record.substr(0, record.find(' '));
  EXPECT_EQ(attempt.size(), 32u) << record;
  EXPECT_EQ(record, attempt + " 1700000090 0\n");
  EXPECT_EQ(ReadFile(Home("watcher_home")), Home() + " " + attempt + "\n");
  EXPECT_EQ(ReadFile(Exe()), Script("new"));
  EXPECT_EQ(ReadFile(Previous()), Script("old"));
  EXPECT_EQ(Mode(Exe()), 0700u);
  EXPECT_EQ(Mode(Home(Running())), 0750u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{Running(), Running() + "/TavikSupervisorService",
                                                 Running() + "/TavikSupervisorService.attempt",
                                                 Running() + "/TavikSupervisorService.previous",
                                                 "calls.log", "watcher_home"}));
  EXPECT_TRUE(sup_->UpgradeAttempts.empty());
  std::string text = logs_.TakeText();
  EXPECT_NE(text.find("Running cmd '" + Previous() + " -watchreinstall'"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Waiting for new version"), std::string::npos) << text;
}

TEST_F(ReinstallTest, ServiceNotRestartedInTimeGetsThePreviousExecutableBack) {
  auto st = ReinstallAndWait([&] { clock_.Advance(60s); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the service of version " + Running() + " was not restarted within 1m0s");
  EXPECT_EQ(ReadFile(Exe()), Script("old"));
  EXPECT_EQ(Entries(), (std::vector<std::string>{Running(), Running() + "/TavikSupervisorService",
                                                 "calls.log", "watcher_home"}));
}

// The watcher restarts the service and waits 60 s: a service whose update loop ran has removed
// the previous executable (its confirmation); otherwise the watcher claims it, keeps the
// unconfirmed executable as rejected, puts the previous one back and restarts the service again.
// A confirmation that comes after the claim changes nothing.
TEST_F(ReinstallTest, WatcherKeepsAConfirmedReinstallationAndRollsBackAnUnconfirmedOne) {
  struct FakeService : platform::Controllable {
    base::Status Start() override { return note("start"); }
    base::Status Stop() override { return note("stop"); }
    base::Status Restart() override { return note("restart"); }
    base::Status Install() override { return note("install"); }
    base::Status Uninstall() override { return note("uninstall"); }
    std::string String() const override { return "fake"; }
    base::Status note(const std::string& call) {
      std::lock_guard lock(mu);
      calls.push_back(call);
      return {};
    }
    std::mutex mu;
    std::vector<std::string> calls;
  };
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed);
    WriteFile(Exe(), Script("new"));
    WriteFile(Previous(), Script("old"));
    FakeService service;
    std::optional<base::Status> result;
    std::jthread t([&] { result = sup_->Upgrader().WatchReinstall(service); });
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    // The restarted service, and one that confirms only after the wait: other processes.
    Supervisor restarted(state_, ctx_), late(state_, ctx_);
    if (confirmed) restarted.Upgrader().ConfirmReinstall();
    clock_.Advance(60s);
    t.join();
    late.Upgrader().ConfirmReinstall();  // changes nothing
    if (confirmed) {
      EXPECT_TRUE(*result);
      EXPECT_EQ(service.calls, (std::vector<std::string>{"stop", "start"}));
      EXPECT_EQ(ReadFile(Exe()), Script("new"));
      EXPECT_FALSE(std::filesystem::exists(Rejected()));
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().Message(), "the reinstalled executable of version " + Running() +
                                               " did not confirm its start within 1m0s");
      EXPECT_EQ(service.calls, (std::vector<std::string>{"stop", "start", "stop", "start"}));
      EXPECT_EQ(ReadFile(Exe()), Script("old"));
      EXPECT_EQ(ReadFile(Rejected()), Script("new"));
    }
    EXPECT_FALSE(std::filesystem::exists(Previous()));
    EXPECT_FALSE(std::filesystem::exists(Exe() + ".rollback"));
    EXPECT_EQ(logs_.TakeText().find("Reinstallation of version " + Running() + " confirmed") !=
                  std::string::npos,
              confirmed);
    std::filesystem::remove(Rejected());
  }

  FakeService service;
  auto st = sup_->Upgrader().WatchReinstall(service);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "no reinstallation of version " + Running() + " waits for its confirmation");
  EXPECT_TRUE(service.calls.empty());
}

// A watcher acts only on its own attempt: the one of an earlier attempt, which the restarted
// service confirmed, wakes while a later attempt waits and leaves it alone; the later attempt's own
// watcher rolls it back.
TEST_F(ReinstallTest, WatcherOfAnEarlierAttemptLeavesALaterOneAlone) {
  struct FakeService : platform::Controllable {
    base::Status Start() override { return {}; }
    base::Status Stop() override { return {}; }
    base::Status Restart() override { return {}; }
    base::Status Install() override { return {}; }
    base::Status Uninstall() override { return {}; }
    std::string String() const override { return "fake"; }
  } service;
  WriteFile(Exe(), Script("new"));
  WriteFile(Previous(), Script("old"));
  WriteFile(Exe() + ".attempt", "aaaa\n");
  std::optional<base::Status> first;
  std::jthread watcher_a([&] { first = sup_->Upgrader().WatchReinstall(service, "aaaa"); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The restarted service confirms attempt aaaa, then makes attempt bbbb.
  Supervisor restarted(state_, ctx_);
  restarted.Upgrader().ConfirmReinstall();
  EXPECT_FALSE(std::filesystem::exists(Exe() + ".attempt"));
  WriteFile(Previous(), Script("new"));
  WriteFile(Exe(), Script("newer"));
  WriteFile(Exe() + ".attempt", "bbbb\n");
  clock_.Advance(60s);
  watcher_a.join();
  EXPECT_TRUE(*first);
  EXPECT_EQ(ReadFile(Exe()), Script("newer"));
  EXPECT_EQ(ReadFile(Previous()), Script("new"));
  EXPECT_FALSE(std::filesystem::exists(Rejected()));
  // A watcher of a finished attempt that starts late does nothing either.
  EXPECT_FALSE(sup_->Upgrader().WatchReinstall(service, "aaaa"));

  std::optional<base::Status> second;
  std::jthread watcher_b([&] { second = sup_->Upgrader().WatchReinstall(service, "bbbb"); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(60s);
  watcher_b.join();
  ASSERT_FALSE(*second);
  EXPECT_EQ(ReadFile(Exe()), Script("new"));
  EXPECT_EQ(ReadFile(Rejected()), Script("newer"));
  EXPECT_FALSE(std::filesystem::exists(Previous()));
  EXPECT_FALSE(std::filesystem::exists(Exe() + ".attempt"));
}

// The service manager's hook, before every start while an attempt waits: it counts the starts
// and rolls the attempt back at the third (the new executable exited twice) or once the attempt's
// deadline has passed (a reboot, or a watcher that died); before that it changes nothing else.
TEST_F(ReinstallTest, StartHookRollsBackAnAttemptThatKeepsExitingOrOutlivedItsDeadline) {
  const std::int64_t now = 1700000000;  // the fixture's clock
  struct Case {
    const char* name;
    std::int64_t deadline;
    int starts_before;
    bool rolled_back;
  } cases[] = {
      {"first start", now + 90, 0, false},
      {"second start", now + 90, 1, false},
      {"third start", now + 90, 2, true},
      {"deadline passed", now - 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Exe(), Script("new"));
    WriteFile(Previous(), Script("old"));
    WriteFile(Exe() + ".attempt", fmt::format("abcd {} {}\n", c.deadline, c.starts_before));
    ASSERT_TRUE(sup_->Upgrader().FinishReinstall());
    if (c.rolled_back) {
      EXPECT_EQ(ReadFile(Exe()), Script("old"));
      EXPECT_EQ(ReadFile(Rejected()), Script("new"));
      EXPECT_FALSE(std::filesystem::exists(Previous()));
      EXPECT_FALSE(std::filesystem::exists(Exe() + ".attempt"));
    } else {
      EXPECT_EQ(ReadFile(Exe()), Script("new"));
      EXPECT_TRUE(std::filesystem::exists(Previous()));
      EXPECT_EQ(ReadFile(Exe() + ".attempt"),
                fmt::format("abcd {} {}\n", c.deadline, c.starts_before + 1));
    }
    std::filesystem::remove(Rejected());
  }
  // Nothing waits: nothing changes.
  std::filesystem::remove(Previous());
  std::filesystem::remove(Exe() + ".attempt");
  WriteFile(Exe(), Script("new"));
  ASSERT_TRUE(sup_->Upgrader().FinishReinstall());
  EXPECT_EQ(ReadFile(Exe()), Script("new"));
  EXPECT_EQ(Entries(), (std::vector<std::string>{Running(), Running() + "/TavikSupervisorService"}));
}

TEST_F(ReinstallTest, FailuresLeaveTheRunningInstallationAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string checksum;
    std::string want;  // start of the error
  };
  const Case cases[] = {
      {"checksum differs", [] {}, std::string(64, '0'),
       "error while installing new version: checksum validation failed for installer at path "},
      {"installer missing (404)",
       [&] {
         std::filesystem::remove(backend_dir_.path() / "downloads/supervisor/linux" /
                                 sup_->Upgrader().installer(Running()));
       },
       "", "error while installing new version: error while downloading update. URL = "},
      {"installer of another version",
       [&] {
         auto file = backend_dir_.path() / "downloads/supervisor/linux" /
                     sup_->Upgrader().installer(Running());
         ASSERT_TRUE(devbackend::BuildInstaller(file, "0.0.1", "#!/bin/sh\n"));
         checksum_ = *devbackend::Sha256File(file);
       },
       "", "error while installing new version: error while extracting installer. "},
      {"no executable of the running version", [&] { std::filesystem::remove(Exe()); }, "",
       "error while reinstalling version " + Running() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    bool had_exe = std::filesystem::exists(Exe());
    auto before = Entries();
    auto st = sup_->Install({}, Instruction(c.checksum));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    EXPECT_EQ(Entries(), before);
    if (had_exe) {
      EXPECT_EQ(ReadFile(Exe()), Script("old"));
    }
    EXPECT_FALSE(std::filesystem::exists(Home("calls.log")));
  }
}

// A backend repeats its instruction at every poll: neither the executable that runs already nor
// one whose reinstallation was rolled back before is installed again.
TEST_F(ReinstallTest, RunningOrRejectedExecutableIsNotReinstalledAgain) {
  struct Case {
    const char* name;
    std::string installer;
    const char* log;
  };
  const Case cases[] = {
      {"running already", Script("old"),
       "already runs this installer's executable, nothing to "
       "reinstall"},
      {"rejected before", Script("new"),
       "did not start when it was reinstalled before; not "
       "reinstalling it"},
  };
  WriteFile(Rejected(), Script("new"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checksum_ = PublishInstaller(Running(), c.installer);
    ASSERT_TRUE(sup_->Install({}, Instruction()));
    EXPECT_FALSE(std::filesystem::exists(Home("calls.log")));
    EXPECT_EQ(ReadFile(Exe()), Script("old"));
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{Running(), Running() + "/TavikSupervisorService",
                                        Running() + "/TavikSupervisorService.rejected"}));
    EXPECT_TRUE(logs_.Contains(c.log));
  }
}

TEST_F(ReinstallTest, ContainerModeReplacesTheProcessImageWithoutAHandOver) {
  sup_->Upgrade.docker = true;
  auto app = std::make_shared<testing::FakeApp>("agent");
  app->state = apps::state::State::kRunning;
  state_->AddApp(app);
  std::string exec_path, exec_content;
  sup_->Upgrade.exec = [&](const std::string& path) {
    exec_path = path;
    exec_content = ReadFile(path);
    return base::Status(base::Fail(base::Error("exec refused")));
  };
  auto st = sup_->Install({}, Instruction());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exec refused");
  EXPECT_EQ(exec_path, std::filesystem::canonical(Exe()).string());
  EXPECT_EQ(exec_content, Script("new"));
  EXPECT_EQ(app->state, apps::state::State::kStopped);
  EXPECT_FALSE(std::filesystem::exists(Home("prev_supervisor_version.txt")));
  // The process image was not replaced: the previous executable is back.
  EXPECT_EQ(ReadFile(Exe()), Script("old"));
  EXPECT_FALSE(std::filesystem::exists(Home("calls.log")));
}

TEST_F(ReinstallTest, RollbackNeverStopsOrRemovesTheRunningVersion) {
  ASSERT_TRUE(sup_->Upgrader().updateSymlink(Running()));
  sup_->Upgrader().revertInstall(Running());
  EXPECT_FALSE(std::filesystem::exists(Home("calls.log")));
  EXPECT_EQ(ReadFile(Exe()), Script("old"));
  EXPECT_EQ(LinkTarget(), Exe());
}

}  // namespace
}  // namespace tavik::supervisor
