#include "service/notifications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/log_capture.h"
#include "testing/notify_receiver.h"

namespace tavik::service {
namespace {

using namespace std::chrono_literals;
using Loop = supervisor::StatusSnapshot::Loop;
using testing::NotifyReceiver;

class ServiceNotificationsTest : public ::testing::Test {
 protected:
  std::string Address() {
    return "@tavik-notifications-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter_++);
  }
  void SetLoop(Loop loop, base::Duration busy_for = 0s) {
    board_->Update([&](supervisor::StatusSnapshot& s) {
      s.loop = loop;
      s.busy_since = clock_.SteadyNow() - busy_for;
    });
  }

  int counter_ = 0;
  base::FakeClock clock_;
  std::shared_ptr<supervisor::StatusBoard> board_ = std::make_shared<supervisor::StatusBoard>();
};

TEST_F(ServiceNotificationsTest, ReadyStatusChangesAndStopping) {
  NotifyReceiver manager(Address());
  platform::ServiceNotifier notifier(manager.address(), std::nullopt);
  ServiceNotifications n(notifier, board_, clock_, 30min);
  SetLoop(Loop::kStarting);  // before Ready: nothing is sent
  EXPECT_EQ(manager.Receive(50ms), std::nullopt);

  n.Ready();
  EXPECT_EQ(manager.Receive(2s), "READY=1\nSTATUS=No poll yet, starting; agent not installed");
  n.Ready();  // once only

  board_->Update([](supervisor::StatusSnapshot& s) {
    s.loop = Loop::kWaiting;
    s.agent_version = "1.0.0";
    s.agent_state = apps::state::State::kRunning;
  });
  EXPECT_EQ(manager.Receive(2s), "STATUS=No poll yet; agent 1.0.0 Running");
  board_->Update([](supervisor::StatusSnapshot&) {});  // the same line is not sent again
  board_->Update(
      [](supervisor::StatusSnapshot& s) { s.agent_state = apps::state::State::kStopped; });
  EXPECT_EQ(manager.Receive(2s), "STATUS=No poll yet; agent 1.0.0 Stopped");

  n.Stopping();
  EXPECT_EQ(manager.Receive(2s), "STOPPING=1");
  EXPECT_EQ(manager.Receive(50ms), std::nullopt);
}

// An idle process is ready, says why, and is pinged for although no update loop runs (the board
// shows none): the manager must neither time its start out nor restart it. A new reason only
// changes the status line; once the process takes over (Ready) the manager hears READY=1 again
// with the loop's status line, and the pings follow the loop's health from then on.
TEST_F(ServiceNotificationsTest, IdleIsReadySaysWhyAndKeepsTheWatchdogFed) {
  NotifyReceiver manager(Address());
  platform::ServiceNotifier notifier(manager.address(), 10s);
  ServiceNotifications n(notifier, board_, clock_, 30min);
  n.Idle("another supervisor instance holds the lock");
  EXPECT_EQ(manager.Receive(2s),
            "READY=1\nSTATUS=Idle: another supervisor instance holds the lock");
  board_->Update([](supervisor::StatusSnapshot& s) { s.loop = Loop::kEnded; });
  for (int ping = 0; ping < 2; ++ping) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(5s);
    EXPECT_EQ(manager.Receive(2s), "WATCHDOG=1");
  }
  n.Idle("another supervisor instance holds the lock");  // unchanged: nothing sent
  n.Idle("another reason");
  EXPECT_EQ(manager.Receive(2s), "STATUS=Idle: another reason");
  n.Ready();
  auto ready = manager.Receive(2s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->starts_with("READY=1\nSTATUS=No poll yet")) << *ready;
  n.Ready();  // once
  // The loop has ended: no ping from now on.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(5s);
  EXPECT_EQ(manager.Receive(100ms), std::nullopt);
  n.Stopping();
  EXPECT_EQ(manager.Receive(2s), "STOPPING=1");
  EXPECT_EQ(manager.Receive(50ms), std::nullopt);
}

// An idle reason may carry an error's text: its secrets reach the manager masked.
TEST_F(ServiceNotificationsTest, IdleReasonIsMasked) {
  NotifyReceiver manager(Address());
  platform::ServiceNotifier notifier(manager.address(), std::nullopt);
  ServiceNotifications n(notifier, board_, clock_, 30min);
  n.Idle(R"(failed to cleanup old service: bad answer {"secret_key":"abcdefghijklmno"})");
  EXPECT_EQ(manager.Receive(2s),
            "READY=1\nSTATUS=Idle: failed to cleanup old service: bad answer "
            R"({"secret_key":"**********klmno"})");
  n.Stopping();
}

// Pings come at half the manager's time-out while the loop waits or is in a young cycle, and stop
// while one cycle runs past the limit, so that the manager restarts a hung service.
TEST_F(ServiceNotificationsTest, WatchdogPingsOnlyWhileTheLoopIsHealthy) {
  testing::LogCapture logs;
  NotifyReceiver manager(Address());
  platform::ServiceNotifier notifier(manager.address(), 10s);
  ServiceNotifications n(notifier, board_, clock_, 30min);
  SetLoop(Loop::kWaiting);
  n.Ready();
  ASSERT_TRUE(manager.Receive(2s).has_value());  // READY=1

  // Moves the clock on by `d` once the pinger sleeps; whether it pinged. Status lines (the loop's
  // phase changes them) are passed over. Waiting for nothing takes long enough for the pinger to
  // go back to sleep.
  auto pinged_after = [&](base::Duration d, bool expected) {
    EXPECT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(d);
    while (auto got = manager.Receive(expected ? 2000ms : 300ms)) {
      if (*got == "WATCHDOG=1") return true;
      EXPECT_EQ(got->rfind("STATUS=", 0), 0u) << *got;
    }
    return false;
  };
  EXPECT_FALSE(pinged_after(4900ms, false));  // not before half the time-out
  EXPECT_TRUE(pinged_after(100ms, true));

  SetLoop(Loop::kCycling, 29min);
  EXPECT_TRUE(pinged_after(5s, true));
  SetLoop(Loop::kCycling, 30min);  // hung: the limit passed
  EXPECT_FALSE(pinged_after(5s, false));
  EXPECT_FALSE(pinged_after(5s, false));
  SetLoop(Loop::kWaiting);
  EXPECT_TRUE(pinged_after(5s, true));
  SetLoop(Loop::kEnded);
  EXPECT_FALSE(pinged_after(5s, false));

  // One warning per unhealthy spell.
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  };
  std::string text = logs.TakeText();
  EXPECT_EQ(count(text, "Update loop not healthy"), 2) << text;
  EXPECT_EQ(count(text, "watchdog pings resume"), 1) << text;

  n.Stopping();
  EXPECT_EQ(manager.Receive(2s), "STOPPING=1");
  SetLoop(Loop::kWaiting);
  EXPECT_EQ(manager.Receive(2s), "STATUS=No poll yet; agent not installed");
  clock_.Advance(5s);
  EXPECT_EQ(manager.Receive(300ms), std::nullopt);  // no pings once stopping
}

TEST_F(ServiceNotificationsTest, WithoutAManagerNothingRuns) {
  platform::ServiceNotifier none;
  ServiceNotifications n(none, board_, clock_, 30min);
  n.Ready();
  SetLoop(Loop::kWaiting);
  EXPECT_EQ(clock_.Waiters(), 0);  // no watchdog thread
  n.Stopping();
}

}  // namespace
}  // namespace tavik::service
