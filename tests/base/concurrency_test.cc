/*
 * Exercises the concurrency helpers: SignalQueue, a bounded queue whose senders never block;
 * FakeClock, whose time moves only through Advance and which counts its blocked waiters;
 * RealClock; and WaitGroup. A thread that must act while another is blocked first calls
 * AwaitWaiters(1), so its action cannot land before the wait begins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/signal_queue.h"
#include "base/wait_group.h"

namespace tavik::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalQueueTest, SendersNeverBlockAndDropWhenFull) {
  SignalQueue q(10);
  int accepted = 0;
  // Of 25 sends into a queue of 10, the first 10 are accepted and the other 15 return false at
  // once.
  for (int i = 0; i < 25; ++i) accepted += q.TrySend() ? 1 : 0;
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(q.Size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(q.TryReceive());
  EXPECT_FALSE(q.TryReceive());
}

TEST(SignalQueueTest, ReceiveWakesOnSendStopOrDeadline) {
  FakeClock clock;
  SignalQueue q(1);
  std::jthread sender([&] {
    // Waiting for the blocked receiver first means Receive wakes from its wait rather than finding
    // a signal already queued.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    q.TrySend();
  });
  EXPECT_TRUE(q.Receive({}, clock));

  std::stop_source stop;
  std::jthread stopper([&] {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    stop.request_stop();
  });
  EXPECT_FALSE(q.Receive(stop.get_token(), clock));

  std::jthread advancer([&] {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(300s);
  });
  // The deadline lies 300 s ahead, and Advance(300s) reaches it exactly, so Receive returns false
  // as a timeout.
  EXPECT_FALSE(q.Receive({}, clock, clock.SteadyNow() + 300s));
}

TEST(FakeClockTest, SleepReturnsWhenAdvancedPastDeadlineOnly) {
  FakeClock clock;
  auto start = clock.SteadyNow();
  std::atomic<bool> done{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(60s));
    done = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(59s);
  // The real 20 ms sleep gives the sleeper a chance to return early after only 59 s; done must
  // still be false.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(clock.SteadyNow() - start, 60s);
}

TEST(FakeClockTest, SleepStopsOnRequest) {
  FakeClock clock;
  // jthread passes its own stop token, so request_stop makes Sleep return false long before the
  // hour passes.
  std::jthread sleeper([&](std::stop_token st) { EXPECT_FALSE(clock.Sleep(1h, st)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  sleeper.request_stop();
}

// A waiter blocks until something changes: it does not re-check its predicate on a timer.
TEST(FakeClockTest, WaitersBlockUntilAdvancedInsteadOfPolling) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> checks{0};
  std::jthread waiter([&] {
    std::unique_lock lock(mu);
    EXPECT_FALSE(clock.WaitUntil(lock, cv, {}, clock.SteadyNow() + 10s, [&] {
      ++checks;
      return false;
    }));
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  std::this_thread::sleep_for(100ms);
  // At most 5 predicate checks in 100 ms of real time are tolerated; more would mean the waiter
  // re-checks on a timer.
  EXPECT_LE(checks.load(), 5) << "the waiter polls";
  clock.Advance(10s);
  waiter.join();
  EXPECT_EQ(clock.Waiters(), 0);
}

// Advance racing with waiters that are just starting or just re-checking their deadline: every
// wake-up arrives (a lost one hangs the test), with several waiters on one mutex and some woken by
// their predicate in between.
TEST(FakeClockTest, NoWakeUpIsLostWhenAdvanceRacesTheWaiters) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool flag = false;
  // The race is repeated 200 times to raise the chance of hitting it.
  for (int round = 0; round < 200; ++round) {
    const MonoTime deadline = clock.SteadyNow() + 1s;
    auto wait = [&](const std::function<bool()>& pred) {
      std::unique_lock lock(mu);
      clock.WaitUntil(lock, cv, {}, deadline, pred);
    };
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back(wait, [] { return false; });
    waiters.emplace_back(wait, [&] { return flag; });
    // On even rounds the fourth waiter is woken by its predicate before any Advance, so a round
    // mixes predicate and deadline wake-ups.
    if (round % 2 == 0) {
      std::lock_guard lock(mu);
      flag = true;
      cv.notify_all();
    }
    // Four steps of 300 ms reach 1.2 s, past the 1 s deadline, while some waiters may still be
    // starting.
    for (int i = 0; i < 4; ++i) clock.Advance(300ms);
    // Clearing the vector joins every jthread, so a lost wake-up hangs here.
    waiters.clear();
    flag = false;
  }
}

TEST(RealClockTest, SleepTakesRealTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RealClock().Sleep(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(WaitGroupTest, WaitReturnsWhenAllTasksAreDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    threads.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      ++finished;
      wg.Done();
    });
  }
  // Wait returns once four Done calls balance the four Add calls.
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
  for (auto& t : threads) t.join();
  wg.Wait();  // an empty group does not block
}

}  // namespace
}  // namespace tavik::base
