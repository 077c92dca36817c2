#include "service/handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "platform/exchange.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavik::service {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

class HandoverTest : public ::testing::Test {
 protected:
  HandoverEnv Env() {
    HandoverEnv env;
    env.home = home_.path().string();
    env.running_version = "1.6.6";
    env.clock = &clock_;
    env.run = [this](const std::vector<std::string>& argv) {
      runs_.push_back(platform::JoinArgs(argv));
      return base::Result<platform::CommandResult>(platform::CommandResult{.exit_code = run_rc_});
    };
    env.clean_logs = [this](const std::string& v) { cleaned_.push_back(v); };
    return env;
  }
  std::string Handover() { return home_.Join("prev_supervisor_version.txt"); }
  std::string Confirmed() { return home_.Join("prev_supervisor_version.confirmed"); }
  std::string Rollback() { return home_.Join("prev_supervisor_version.rollback"); }
  // Which of the hand-over file's names exist: "handover", "confirmed", "rollback".
  std::string Files() {
    std::string out;
    for (const auto& [path, name] : {std::pair{Handover(), "handover"},
                                     {Confirmed(), "confirmed"},
                                     {Rollback(), "rollback"}}) {
      if (std::filesystem::exists(path)) out += (out.empty() ? "" : " ") + std::string(name);
    }
    return out;
  }

  TempDir home_;
  base::FakeClock clock_;
  std::vector<std::string> runs_;
  std::vector<std::string> cleaned_;
  int run_rc_ = 0;
};

TEST_F(HandoverTest, NothingToDoWithoutTheFile) {
  LogCapture logs;
  ASSERT_TRUE(cleanupOldService(Env()).has_value());
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(cleaned_.empty());
  EXPECT_TRUE(logs.Contains("No previous version file was found"));
}

// The hand-over file is claimed before anything of the previous version is touched; a claimed
// file left by a hand-over that ended half-way is completed the same way.
TEST_F(HandoverTest, ServiceModeClaimsThenStopsUninstallsAndRemoves) {
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    LogCapture logs;
    runs_.clear();
    cleaned_.clear();
    WriteFile(resumed ? Confirmed() : Handover(), "1.6.5");
    WriteFile(home_.Join("1.6.5/TavikSupervisorService"), "old");
    WriteFile(home_.Join("1.6.6/TavikSupervisorService"), "new");
    run_rc_ = 1;  // failing commands are logged; the hand-over goes on
    HandoverEnv env = Env();
    env.is_service_of = [](const std::string&) { return false; };  // another process is
    std::vector<std::string> files_at_commands;
    env.run = [&, run = env.run](const std::vector<std::string>& argv) {
      files_at_commands.push_back(Files());
      return run(argv);
    };
    ASSERT_EQ(cleanupOldService(env), HandoverOutcome::kProceed);
    std::string exe = home_.Join("1.6.5/TavikSupervisorService");
    EXPECT_EQ(runs_,
              (std::vector<std::string>{exe + " -service stop", exe + " -service uninstall"}));
    EXPECT_EQ(files_at_commands, (std::vector<std::string>(2, "confirmed")));
    EXPECT_FALSE(std::filesystem::exists(home_.Join("1.6.5")));
    EXPECT_TRUE(std::filesystem::exists(home_.Join("1.6.6/TavikSupervisorService")));
    EXPECT_EQ(Files(), "");
    EXPECT_EQ(cleaned_, std::vector<std::string>{"1.6.5"});
    EXPECT_TRUE(logs.Contains("Failed to stop old supervisor version: exit status 1"));
    EXPECT_TRUE(
        logs.Contains("Failed to wait for old supervisor version to uninstall: exit status 1"));
    EXPECT_EQ(logs.Contains("Successfully deleted prev_supervisor_version.txt (success signal "
                            "sent)"),
              !resumed);
    EXPECT_EQ(logs.Contains("Found a claimed hand-over from version '1.6.5' that did not "
                            "complete; completing it"),
              resumed);
  }
}

// The previous version's rollback claims the same file at the end of its wait. Whichever renames
// it first acts alone: a confirmation that comes second stops and kills nothing, and a start that
// finds the rollback under way (its file, and the lock held by the previous version) stands down
// too. A rollback file that nothing holds any more is left over and goes.
TEST_F(HandoverTest, ConfirmationLosingToTheRollbackStandsDown) {
  WriteFile(home_.Join("1.6.5/TavikSupervisorService"), "old");
  auto rollback_claims = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    // The previous version's rollback gets there first.
    EXPECT_EQ(platform::ClaimByRename(Handover(), Rollback()), true);
    return platform::ClaimByRename(from.string(), to.string());
  };
  auto previous = acquireSingleInstanceLock(home_.path().string());  // the previous version's
  ASSERT_TRUE(previous.has_value());
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start);
    LogCapture logs;
    WriteFile(Handover(), "1.6.5");
    HandoverEnv env = Env();
    if (at_start) {
      ASSERT_EQ(platform::ClaimByRename(Handover(), Rollback()), true);
    } else {
      env.claim = rollback_claims;
    }
    EXPECT_EQ(cleanupOldService(env), HandoverOutcome::kStandDown);
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(cleaned_.empty());
    EXPECT_TRUE(std::filesystem::exists(home_.Join("1.6.5/TavikSupervisorService")));
    EXPECT_EQ(Files(), "rollback");
    EXPECT_TRUE(logs.Contains("standing down"));
    std::filesystem::remove(Rollback());
  }
  (*previous)();

  WriteFile(Rollback(), "1.6.5");
  EXPECT_EQ(cleanupOldService(Env()), HandoverOutcome::kProceed);
  EXPECT_EQ(Files(), "");
  EXPECT_TRUE(runs_.empty());
}

// The previous version's service, started again by its service manager after the link had moved
// to this version, runs this version's executable: it must not stop itself (nothing would run
// then) but start this version's own service, whose hand-over completes the take-over.
TEST_F(HandoverTest, AsThePreviousVersionsServiceItStartsItsOwnServiceInstead) {
  WriteFile(Handover(), "1.6.5");
  WriteFile(home_.Join("1.6.5/TavikSupervisorService"), "old");
  for (bool start_fails : {false, true}) {
    SCOPED_TRACE(start_fails);
    LogCapture logs;
    HandoverEnv env = Env();
    std::vector<std::string> asked;
    int starts = 0;
    env.is_service_of = [&](const std::string& v) {
      asked.push_back(v);
      return v == "1.6.5";
    };
    env.start_own_service = [&]() -> base::Status {
      ++starts;
      if (start_fails) return base::Fail(base::Errorf("unit not found"));
      return {};
    };
    auto st = cleanupOldService(env);
    EXPECT_EQ(asked, std::vector<std::string>{"1.6.5"});
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(runs_.empty()) << runs_.front();
    EXPECT_TRUE(std::filesystem::exists(Handover()));
    EXPECT_TRUE(std::filesystem::exists(home_.Join("1.6.5/TavikSupervisorService")));
    EXPECT_TRUE(cleaned_.empty());
    EXPECT_TRUE(logs.Contains("This process runs as the service of version '1.6.5'; starting the "
                              "service of version '1.6.6' to complete the hand-over"));
    if (start_fails) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "failed to start this version's service: unit not found");
    } else {
      EXPECT_TRUE(st.has_value());
    }
  }
}

// A hand-over that ended after it had uninstalled and removed the previous version, before it
// deleted the file: nothing is left to stop, and the next start completes it instead of failing
// on the missing executable (which would leave the service without its update loop).
TEST_F(HandoverTest, PreviousVersionAlreadyRemovedCompletesTheHandover) {
  LogCapture logs;
  WriteFile(Handover(), "1.6.5");
  WriteFile(home_.Join("1.6.5/left-over"), "x");
  HandoverEnv env = Env();
  env.run = [](const std::vector<std::string>& argv) {
    return platform::RunCommand(argv, {.capture_output = false});
  };
  std::vector<std::string> asked;
  env.is_installed = [&](const std::string& v) {
    asked.push_back(v);
    return false;
  };
  ASSERT_TRUE(cleanupOldService(env).has_value());
  EXPECT_EQ(asked, std::vector<std::string>{"1.6.5"});
  EXPECT_FALSE(std::filesystem::exists(home_.Join("1.6.5")));
  EXPECT_FALSE(std::filesystem::exists(Handover()));
  EXPECT_EQ(cleaned_, std::vector<std::string>{"1.6.5"});
  EXPECT_TRUE(logs.Contains(
      "The previous version '1.6.5' is uninstalled and removed already; completing the hand-over"));
}

// A hand-over file that cannot be claimed is retried with growing pauses; unclaimed, the
// previous version rolls this one back, so nothing of it is stopped.
TEST_F(HandoverTest, UnclaimableFileIsRetriedWithGrowingPausesThenStandsDown) {
  LogCapture logs;
  WriteFile(Handover(), "1.6.5");
  HandoverEnv env = Env();
  int attempts = 0;
  env.claim = [&](const std::filesystem::path&,
                  const std::filesystem::path&) -> base::Result<bool> {
    ++attempts;
    return base::Fail(base::Errorf("operation not permitted"));
  };
  std::atomic<bool> done{false};
  std::jthread t([&] {
    auto outcome = cleanupOldService(env);
    EXPECT_EQ(outcome, HandoverOutcome::kStandDown);
    done = true;
  });
  // Move time on one second at a time while the hand-over sleeps between attempts.
  while (!done) {
    if (clock_.AwaitWaiters(1, std::chrono::milliseconds(5))) clock_.Advance(1s);
  }
  t.join();
  EXPECT_EQ(attempts, 5);
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(cleaned_.empty());
  EXPECT_TRUE(
      logs.Contains("Failed to delete prev_supervisor_version.txt (attempt 1/5), retrying in 2s: "
                    "operation not permitted"));
  EXPECT_TRUE(logs.Contains("(attempt 4/5), retrying in 8s"));
  EXPECT_FALSE(logs.Contains("(attempt 5/5)"));
  EXPECT_TRUE(
      logs.Contains("CRITICAL: Failed to delete prev_supervisor_version.txt after 5 attempts"));
}

// While the previous version's service is installed, a missing executable is a failure.
TEST_F(HandoverTest, MissingPreviousExecutableFailsAndKeepsEverything) {
  WriteFile(Handover(), "1.6.5");
  WriteFile(home_.Join("1.6.5/other"), "x");
  HandoverEnv env = Env();
  env.is_installed = [](const std::string&) { return true; };
  env.run = [](const std::vector<std::string>& argv) {
    return platform::RunCommand(argv, {.capture_output = false});
  };
  auto r = cleanupOldService(env);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to stop old supervisor version: fork/exec "));
  EXPECT_TRUE(std::filesystem::exists(Handover()));
  EXPECT_TRUE(std::filesystem::exists(home_.Join("1.6.5/other")));
}

TEST_F(HandoverTest, ContainerModeRunsNoCommand) {
  WriteFile(Handover(), "1.6.5");
  WriteFile(home_.Join("1.6.5/TavikSupervisorService"), "old");
  HandoverEnv env = Env();
  env.docker = true;
  ASSERT_TRUE(cleanupOldService(env).has_value());
  EXPECT_TRUE(runs_.empty());
  EXPECT_FALSE(std::filesystem::exists(home_.Join("1.6.5")));
  EXPECT_FALSE(std::filesystem::exists(Handover()));
  EXPECT_EQ(cleaned_, std::vector<std::string>{"1.6.5"});
}

TEST_F(HandoverTest, UnsafeContentDeletesNothingButTheHandoverFile) {
  for (const std::string& content :
       std::vector<std::string>{"", "..", ".", "../x", "1.6.6", std::string("a\0b", 3), "1.6.5\n",
                                "apps", "logs", "watched_files", "db.local", "Apps", ".tmp-1"}) {
    SCOPED_TRACE(content);
    for (bool docker : {false, true}) {
      WriteFile(Handover(), content);
      WriteFile(home_.Join("1.6.6/TavikSupervisorService"), "running");
      WriteFile(home_.Join("db.local"), "{}");
      WriteFile(home_.Join("apps/agent/tavik-agent"), "agent");
      WriteFile(home_.Join("logs/tavik-supervisor-1.6.6.log"), "log");
      WriteFile(home_.Join("watched_files/update.txt"), "");
      WriteFile(home_.Join(".tmp-1/x"), "");
      HandoverEnv env = Env();
      env.docker = docker;
      ASSERT_TRUE(cleanupOldService(env).has_value());
      EXPECT_TRUE(runs_.empty());
      EXPECT_TRUE(cleaned_.empty());
      for (const char* kept :
           {"1.6.6/TavikSupervisorService", "db.local", "apps/agent/tavik-agent",
            "logs/tavik-supervisor-1.6.6.log", "watched_files/update.txt", ".tmp-1/x"}) {
        EXPECT_TRUE(std::filesystem::exists(home_.Join(kept))) << kept;
      }
      EXPECT_FALSE(std::filesystem::exists(Handover()));
    }
  }
}

platform::Process Proc(int pid, std::string name, base::SysTime created) {
  return platform::Process(pid, std::move(name), created, pid);
}

TEST(OrphanTest, KillsOnlyOldSupervisorsAndPausesAfterwards) {
  LogCapture logs;
  base::FakeClock clock;
  auto now = clock.Now();
  std::vector<platform::Process> procs = {
      Proc(getpid(), "TavikSupervisorService", now - 1h),  // this process
      Proc(101, "TavikSupervisorService", now - 30s),      // exactly 30 s: killed
      Proc(102, "TavikSupervisorService", now - 12500ms),  // young
      Proc(103, "TavikSupervisorServiceX", now - 1h),      // other name
      Proc(104, "tavik-agent", now - 1h),
  };
  std::vector<std::pair<int, int>> kills;
  std::jthread t([&] {
    killOrphanedSupervisors(
        {}, clock,
        [&](std::stop_token) { return base::Result<std::vector<platform::Process>>(procs); },
        [&](const platform::Process& p, int sig) {
          kills.emplace_back(p.Pid(), sig);
          return base::Status();
        });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the 2-second pause after a kill
  clock.Advance(2s);
  t.join();
  EXPECT_EQ(kills, (std::vector<std::pair<int, int>>{{101, SIGKILL}}));
  EXPECT_TRUE(logs.Contains("Killing orphaned supervisor process PID 101"));
  EXPECT_TRUE(logs.Contains("Skipping young supervisor process PID 102 (age 12.5s < 30s)"));
  EXPECT_TRUE(logs.Contains("Killed 1 orphaned supervisor process(es)"));
}

TEST(OrphanTest, ListFailureKillsNothing) {
  LogCapture logs;
  base::FakeClock clock;
  bool killed = false;
  killOrphanedSupervisors(
      {}, clock,
      [](std::stop_token) {
        return base::Result<std::vector<platform::Process>>(base::Fail(base::Errorf("no proc")));
      },
      [&](const platform::Process&, int) {
        killed = true;
        return base::Status();
      });
  EXPECT_FALSE(killed);
  EXPECT_TRUE(logs.Contains("Failed to list processes for orphan supervisor detection: no proc"));
}

TEST(LockTest, SecondHolderIsRefusedUntilReleased) {
  LogCapture logs;
  TempDir home;
  auto first = acquireSingleInstanceLock(home.path().string());
  ASSERT_TRUE(first.has_value());
  // flock locks belong to the open file, so a second open in this process conflicts too; a child
  // process shows the same from outside.
  pid_t child = fork();
  if (child == 0) {  // only async-signal-safe calls after fork in a threaded process
    int fd = ::open(home.Join("supervisor.lock").c_str(), O_RDONLY);
    _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(acquireSingleInstanceLock(home.path().string()).has_value());
  EXPECT_TRUE(logs.Contains("Another supervisor instance is already running, exiting"));
  (*first)();
  (*first)();  // releasing twice is harmless
  auto again = acquireSingleInstanceLock(home.path().string());
  ASSERT_TRUE(again.has_value());
  (*again)();
  EXPECT_TRUE(std::filesystem::exists(home.Join("supervisor.lock")));
}

// The waiter takes the lock as soon as its holder lets go (given back, or its process killed),
// without polling: the kernel's report of the close wakes it. A change of a watched path asks
// `gone` again, whose reason ends the wait; a stop ends it too.
TEST(LockTest, WaiterTakesTheLockWhenItsHolderEndsOrStopsOnGoneOrStop) {
  LogCapture logs;
  TempDir home;
  const std::string root = home.path().string();
  auto never_gone = [] { return std::optional<std::string>(); };
  auto wait_async = [&](std::stop_token stop, std::vector<std::string> watched,
                        std::function<std::optional<std::string>()> gone) {
    return std::async(std::launch::async, [=] {
      return waitForSingleInstanceLock(root, stop, watched, gone);
    });
  };
  {  // Given back by a holder in this process.
    auto holder = acquireSingleInstanceLock(root);
    ASSERT_TRUE(holder.has_value());
    auto waiter = wait_async({}, {}, never_gone);
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    (*holder)();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->release.has_value());
    EXPECT_FALSE(acquireSingleInstanceLock(root).has_value());
    (*got->release)();
  }
  {  // A holder process that is killed.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
      int fd = ::open(home.Join("supervisor.lock").c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    auto waiter = wait_async({}, {}, never_gone);
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_TRUE(got.has_value() && got->release.has_value());
    (*got->release)();
  }
  auto holder = acquireSingleInstanceLock(root);
  ASSERT_TRUE(holder.has_value());
  {  // A watched folder removed: `gone` is asked again and ends the wait.
    const std::string dir = home.Join("1.6.6");
    WriteFile(dir + "/TavikSupervisorService", "x");
    auto gone = [dir]() -> std::optional<std::string> {
      if (std::filesystem::exists(dir)) return std::nullopt;
      return "its folder is gone";
    };
    auto waiter = wait_async({}, {dir}, gone);
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->release.has_value());
    EXPECT_EQ(got->gone, "its folder is gone");
  }
  {  // The stop.
    std::stop_source stop;
    auto waiter = wait_async(stop.get_token(), {}, never_gone);
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->release.has_value() || got->gone.has_value());
  }
  (*holder)();
  EXPECT_TRUE(logs.Contains("Single-instance lock acquired (" + home.Join("supervisor.lock") +
                            "): its holder has ended"));
}

}  // namespace
}  // namespace tavik::service
