// The service body on the test's clock: what it sets up before the update loop starts, when it
// tells the service manager it is ready, and the bound on its stop.
#include "service/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/notification.h"
#include "service/handover.h"
#include "state/internal_state.h"
#include "state/version.h"
#include "testing/log_capture.h"
#include "testing/notify_receiver.h"
#include "testing/test_context.h"
#include "testing/wait_for.h"

namespace tavik::service {
namespace {

using namespace std::chrono_literals;

runtime::ProcessLister NoProcesses() {
  return [](std::stop_token) {
    return base::Result<std::vector<platform::Process>>(std::vector<platform::Process>{});
  };
}

class ProgramTest : public ::testing::Test {
 protected:
  // True when another taker would get the home's single-instance lock now (it is then given
  // back at once).
  bool LockIsFree() {
    auto other = acquireSingleInstanceLock(context_.HomeRoot());
    if (other) (*other)();
    return other.has_value();
  }

  testing::LogCapture logs_;
  testing::TestContext context_{{.list_processes = NoProcesses()}};
  supervisor::Supervisor supervisor_{std::make_shared<state::InternalState>(), context_};
  testing::NotifyReceiver manager_{"@tavik-program-test-" + std::to_string(::getpid())};
  platform::ServiceNotifier notifier_{manager_.address(), std::nullopt};
};

// The update loop starts under the single-instance lock, readiness follows it, and a stop ends
// the loop, says so to the service manager and gives the lock back, without waiting on the clock.
TEST_F(ProgramTest, LoopStartsUnderTheLockThenReadinessAndStopEndsIt) {
  std::promise<bool> lock_free_at_loop_start;
  std::atomic<bool> loop_ended = false;
  ProgramHooks hooks;
  hooks.notifier = &notifier_;
  hooks.run_async = [&](std::stop_token stop, base::WaitGroup& wg, supervisor::Supervisor&) {
    lock_free_at_loop_start.set_value(LockIsFree());
    wg.Add(1);
    return std::jthread([stop, &wg, &loop_ended] {
      base::Notification().Wait(stop);
      loop_ended = true;
      wg.Done();
    });
  };
  program prg(supervisor_, hooks, context_);
  ASSERT_TRUE(prg.Start());
  EXPECT_FALSE(lock_free_at_loop_start.get_future().get());
  auto ready = manager_.Receive(10s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->starts_with("READY=1")) << *ready;
  EXPECT_FALSE(LockIsFree());

  auto stopped = std::async(std::launch::async, [&] { return prg.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);  // no clock advance needed
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(loop_ended);
  EXPECT_EQ(manager_.Receive(2s), "STOPPING=1");
  EXPECT_TRUE(LockIsFree());
  EXPECT_TRUE(logs_.Contains("Service stopped successfully"));
  EXPECT_FALSE(logs_.Contains("did not end within"));
}

// A forced reinstallation is confirmed (the previous executable it kept goes) only once the update
// loop is past its start-up: a new executable that fails there is still rolled back.
TEST_F(ProgramTest, ReinstallationIsConfirmedOnceTheLoopIsPastItsStartUp) {
  const std::string dir = context_.Home().Version(state::Version);
  testing::WriteFile(dir + "/TavikSupervisorService.previous", "previous");
  using Loop = supervisor::StatusSnapshot::Loop;
  base::Notification started_up;
  ProgramHooks hooks;
  hooks.notifier = &notifier_;
  hooks.run_async = [&](std::stop_token stop, base::WaitGroup& wg, supervisor::Supervisor& s) {
    wg.Add(1);
    return std::jthread([stop, &wg, &s, &started_up] {
      s.Board->Update([](supervisor::StatusSnapshot& snap) { snap.loop = Loop::kStarting; });
      started_up.Wait(stop);
      s.Board->Update([](supervisor::StatusSnapshot& snap) { snap.loop = Loop::kWaiting; });
      base::Notification().Wait(stop);
      wg.Done();
    });
  };
  program prg(supervisor_, hooks, context_);
  ASSERT_TRUE(prg.Start());
  ASSERT_TRUE(manager_.Receive(10s).has_value());  // READY=1
  EXPECT_TRUE(std::filesystem::exists(dir + "/TavikSupervisorService.previous"));
  started_up.Notify();
  EXPECT_TRUE(testing::WaitFor(
      [&] { return !std::filesystem::exists(dir + "/TavikSupervisorService.previous"); }));
  EXPECT_TRUE(logs_.Contains("Reinstallation of version " + std::string(state::Version) +
                             " confirmed: its update loop runs"));
  ASSERT_TRUE(prg.Stop());
}

// A second instance, which finds the lock held, starts no update loop but tells the service
// manager it is ready, with a status line naming the holder, and keeps its watchdog fed: the
// manager neither times its start out nor restarts it (a restarted instance would kill the holder
// as an orphan).
TEST_F(ProgramTest, IdleSecondInstanceIsReadyNamesTheHolderAndFeedsTheWatchdog) {
  auto holder = acquireSingleInstanceLock(context_.HomeRoot());
  ASSERT_TRUE(holder.has_value());
  platform::ServiceNotifier notifier(manager_.address(), 10s);
  bool loop_started = false;
  ProgramHooks hooks;
  hooks.notifier = &notifier;
  hooks.run_async = [&](std::stop_token, base::WaitGroup&, supervisor::Supervisor&) {
    loop_started = true;
    return std::jthread();
  };
  program prg(supervisor_, hooks, context_);
  ASSERT_TRUE(prg.Start());
  auto ready = manager_.Receive(10s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "READY=1\nSTATUS=Idle: another supervisor instance (PID " +
                        std::to_string(::getpid()) + ") holds the single-instance lock");
  for (int ping = 0; ping < 2; ++ping) {
    ASSERT_TRUE(context_.Clock().AwaitWaiters(1));
    context_.Clock().Advance(5s);
    EXPECT_EQ(manager_.Receive(10s), "WATCHDOG=1");
  }
  ASSERT_TRUE(prg.Stop());
  EXPECT_EQ(manager_.Receive(2s), "STOPPING=1");
  EXPECT_FALSE(loop_started);
  (*holder)();
}

// The idle instance waits for the lock: once its holder lets go it takes it within moments,
// starts the update loop and tells the service manager it is ready again, with the loop's status
// line instead of the idle one.
TEST_F(ProgramTest, IdleInstanceTakesOverOnceTheHolderEnds) {
  auto holder = acquireSingleInstanceLock(context_.HomeRoot());
  ASSERT_TRUE(holder.has_value());
  std::atomic<bool> loop_started = false;
  ProgramHooks hooks;
  hooks.notifier = &notifier_;
  hooks.run_async = [&](std::stop_token stop, base::WaitGroup& wg, supervisor::Supervisor&) {
    loop_started = true;
    wg.Add(1);
    return std::jthread([stop, &wg] {
      base::Notification().Wait(stop);
      wg.Done();
    });
  };
  program prg(supervisor_, hooks, context_);
  ASSERT_TRUE(prg.Start());
  auto idle = manager_.Receive(10s);
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->starts_with("READY=1\nSTATUS=Idle: ")) << *idle;
  EXPECT_TRUE(
      testing::WaitFor([&] { return logs_.Contains("Waiting for the single-instance lock"); }));
  EXPECT_FALSE(loop_started);

  (*holder)();
  auto ready = manager_.Receive(2s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->starts_with("READY=1\nSTATUS=No poll yet")) << *ready;
  EXPECT_TRUE(loop_started);
  EXPECT_FALSE(LockIsFree());
  EXPECT_TRUE(logs_.Contains("Service manager notified: ready (no longer idle)"));
  ASSERT_TRUE(prg.Stop());
  EXPECT_EQ(manager_.Receive(2s), "STOPPING=1");
  EXPECT_TRUE(LockIsFree());
  EXPECT_FALSE(prg.EndedForGood().has_value());
}

// An instance that finds the previous version rolling its take-over back stands down and ends the
// process for good: the run operation is told (Ended), and so is the service manager.
TEST_F(ProgramTest, StandingDownEndsTheProcessForGood) {
  auto previous = acquireSingleInstanceLock(context_.HomeRoot());  // the rolling-back version's
  ASSERT_TRUE(previous.has_value());
  testing::WriteFile(context_.HomeRoot() + "/prev_supervisor_version.rollback", "1.6.5");
  bool loop_started = false;
  ProgramHooks hooks;
  hooks.notifier = &notifier_;
  hooks.run_async = [&](std::stop_token, base::WaitGroup&, supervisor::Supervisor&) {
    loop_started = true;
    return std::jthread();
  };
  program prg(supervisor_, hooks, context_);
  ASSERT_TRUE(prg.Start());
  ASSERT_TRUE(testing::WaitFor([&] { return prg.Ended().stop_requested(); }));
  EXPECT_EQ(prg.EndedForGood(), "the previous version is rolling this version's take-over back");
  EXPECT_EQ(manager_.Receive(2s), "READY=1");
  EXPECT_EQ(manager_.Receive(2s),
            "STOPPING=1\nSTATUS=Ending: the previous version is rolling this version's "
            "take-over back");
  ASSERT_TRUE(prg.Stop());
  EXPECT_FALSE(loop_started);
  EXPECT_TRUE(logs_.Contains("this process ends (exit status 3), not to be started again"));
  (*previous)();
}

// A clean-up of the previous version that fails is tried again after a pause (doubled each time),
// with the status line saying so; once it succeeds the service starts as usual.
TEST_F(ProgramTest, FailedCleanupIsRetriedAfterAPause) {
  // Unreadable: a folder where the hand-over file belongs.
  const std::string handover = context_.HomeRoot() + "/prev_supervisor_version.txt";
  std::filesystem::create_directories(handover);
  ProgramHooks hooks;
  hooks.notifier = &notifier_;
  hooks.run_async = [&](std::stop_token stop, base::WaitGroup& wg, supervisor::Supervisor&) {
    wg.Add(1);
    return std::jthread([stop, &wg] {
      base::Notification().Wait(stop);
      wg.Done();
    });
  };
  program prg(supervisor_, hooks, context_);
  ASSERT_TRUE(prg.Start());
  auto idle = manager_.Receive(10s);
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->starts_with("READY=1\nSTATUS=Idle: failed to cleanup old service (retrying "
                                "in 10s): failed to read prev_supervisor_version.txt"))
      << *idle;
  ASSERT_TRUE(context_.Clock().AwaitWaiters(1));
  context_.Clock().Advance(10s);
  auto again = manager_.Receive(10s);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->starts_with("STATUS=Idle: failed to cleanup old service (retrying in 20s)"))
      << *again;

  std::filesystem::remove(handover);
  ASSERT_TRUE(context_.Clock().AwaitWaiters(1));
  context_.Clock().Advance(20s);
  auto ready = manager_.Receive(10s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->starts_with("READY=1\nSTATUS=No poll yet")) << *ready;
  EXPECT_FALSE(LockIsFree());
  ASSERT_TRUE(prg.Stop());
}

// A loop that does not end keeps the service from stopping for 40 s of the clock, not longer;
// the body still ends (and is joined) once the loop lets it.
TEST_F(ProgramTest, StopWaitsForAHangingBodyOnlyUpToItsBound) {
  base::Notification let_loop_end;
  ProgramHooks hooks;
  hooks.notifier = &notifier_;
  hooks.run_async = [&](std::stop_token, base::WaitGroup& wg, supervisor::Supervisor&) {
    wg.Add(1);
    return std::jthread([&] {
      let_loop_end.Wait();  // ignores the service's stop
      wg.Done();
    });
  };
  {
    program prg(supervisor_, hooks, context_);
    ASSERT_TRUE(prg.Start());
    ASSERT_TRUE(manager_.Receive(10s).has_value());  // READY=1

    auto stopped = std::async(std::launch::async, [&] { return prg.Stop(); });
    // Advanced in steps until Stop returns: steps made before Stop began its wait only add to
    // the total, so the total is at least the bound whatever the threads' timing.
    base::Duration advanced = 0s;
    while (stopped.wait_for(20ms) != std::future_status::ready && advanced < 120s) {
      context_.Clock().Advance(1s);
      advanced += 1s;
    }
    ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready) << "Stop still waits";
    EXPECT_GE(advanced, 40s);
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(logs_.Contains("The service body did not end within 40s; exiting without it"));
    EXPECT_FALSE(logs_.Contains("Program: Cancelling context"));  // the body's last words
    let_loop_end.Notify();
  }  // joins the body, which now ends
  EXPECT_TRUE(logs_.Contains("Program: Cancelling context"));
}

}  // namespace
}  // namespace tavik::service
