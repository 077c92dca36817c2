#include "daemon/timing_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "daemon/timing_trace.h"

namespace tavik::daemon {
namespace {

using namespace std::chrono_literals;
using timing_trace::CheckTrace;
using timing_trace::Script;
using timing_trace::TraceEvent;

constexpr TimePoint kStart{1000h};

// Drives the core alone through `cycles` cycles of a random script, as the update loop would:
// wake at Next(), or earlier for a signal; signals during cycles too. Returns the history.
std::vector<TraceEvent> RunCore(uint64_t seed, int cycles) {
  Script script(seed);
  TimingCore core(kStart);
  std::vector<TraceEvent> trace;
  TimePoint now = kStart;
  auto signal = [&](timing_trace::Wake wake) {
    trace.push_back({.kind = TraceEvent::kSignal, .at = now, .signal = wake});
    using timing_trace::Wake;
    (void)core.OnSignal(now, wake == Wake::kTriggerFile  ? Signal::kTriggerFile
                             : wake == Wake::kAgentCrash ? Signal::kAgentCrash
                                                         : Signal::kForceUpdate);
  };
  for (int n = 0; n < cycles;) {
    const NextCycle next = core.Next();
    if (next.at > now) {
      if (auto at = script.SignalBefore(now, next.at)) {
        now = *at;
        signal(script.PickSignal());
        continue;
      }
      now = next.at;
    }
    std::optional<Reason> reason = core.TakeWakeUp(now);
    if (!reason) {
      ADD_FAILURE() << "a due wake-up started no cycle";
      return trace;
    }
    ++n;
    trace.push_back(
        {.kind = TraceEvent::kCycleStart, .at = now, .reason = std::string(ReasonText(*reason))});
    // One wake-up, one cycle: nothing more is due while it runs.
    if (core.TakeWakeUp(now)) ADD_FAILURE() << "a second cycle started on one wake-up";

    Duration length = script.CycleLength();
    for (int k = script.SignalsInCycle(); k > 0; --k) {
      now += length / 4;
      signal(script.PickSignal());
    }
    now = trace.back().at + length;
    Script::Answer answer = script.NextAnswer();
    TraceEvent end{
        .kind = TraceEvent::kCycleEnd, .at = now, .ok = answer.ok, .interval = answer.interval};
    if (answer.retry_after) end.retry_after = *answer.retry_after;
    trace.push_back(end);
    if (answer.ok) {
      (void)core.OnSuccess(now, answer.interval);
    } else {
      (void)core.OnFailure(now, end.retry_after);
    }
  }
  return trace;
}

// Random histories of wake-ups (the ticker, the trigger file, agent crashes, forced updates) and
// answers (successes with any interval, failures with and without Retry-After): one cycle per
// wake-up, no cycle sooner than the back-off after a failure unless the trigger file asked, the
// table and the clamp exact.
TEST(TimingCoreTest, RandomHistoriesKeepTheRules) {
  for (uint64_t seed : timing_trace::Seeds(300)) {
    std::vector<TraceEvent> trace = RunCore(seed, 200);
    if (auto broken = CheckTrace(kStart, trace)) {
      FAIL() << "seed " << seed << " (replay: TAVIK_TIMING_SEED=" << seed << "): " << *broken;
    }
  }
}

// The checker finds the storm it is there for: a crash's claim kept over failed cycles.
TEST(TimingCoreTest, CheckerCatchesAPollStorm) {
  std::vector<TraceEvent> trace = {
      {.kind = TraceEvent::kCycleStart, .at = kStart, .reason = "starting"},
      {.kind = TraceEvent::kCycleEnd, .at = kStart, .ok = true, .interval = 60},
      {.kind = TraceEvent::kSignal, .at = kStart + 10s, .signal = timing_trace::Wake::kAgentCrash},
      {.kind = TraceEvent::kCycleStart, .at = kStart + 10s, .reason = "external_trigger"},
      {.kind = TraceEvent::kCycleEnd, .at = kStart + 10s, .ok = false},
      {.kind = TraceEvent::kCycleStart, .at = kStart + 10s, .reason = "external_trigger"},
  };
  auto broken = CheckTrace(kStart, trace);
  ASSERT_TRUE(broken);
  EXPECT_NE(broken->find("no claim left"), std::string::npos) << *broken;
}

TEST(TimingCoreTest, StartUpBackOffTableAndClamp) {
  TimingCore core(kStart);
  EXPECT_EQ(core.Period(), 300s);
  EXPECT_EQ(core.Next().at, kStart);
  EXPECT_EQ(core.TakeWakeUp(kStart), Reason::kStarting);
  EXPECT_EQ(core.Next().at, TimePoint::max());  // no wake-up while the cycle runs

  // The table, by position, and back to 16 after a success.
  TimePoint now = kStart;
  for (auto [count, wait] : std::vector<std::pair<int, Duration>>{
           {8, 30s}, {4, 60s}, {2, 120s}, {1, 180s}, {0, 300s}, {0, 300s}}) {
    SCOPED_TRACE(count);
    CycleEnd end = core.OnFailure(now);
    EXPECT_EQ(end.failed_sync_count, count);
    EXPECT_EQ(end.wait, wait);
    EXPECT_EQ(end.table_wait, wait);
    EXPECT_EQ(core.Next().at, now + wait);
    EXPECT_FALSE(core.TakeWakeUp(now + wait - 1ms));
    now += wait;
    EXPECT_EQ(core.TakeWakeUp(now), Reason::kInterval);
  }

  struct Case {
    int64_t asked;
    Duration want;
    bool clamped;
  };
  for (const Case& c : {Case{-5, 30s, true}, Case{0, 30s, true}, Case{29, 30s, true},
                        Case{30, 30s, false}, Case{45, 45s, false}, Case{3600, 3600s, false},
                        Case{3601, 3600s, true}, Case{INT64_MAX, 3600s, true}}) {
    SCOPED_TRACE(c.asked);
    CycleEnd end = core.OnSuccess(now, c.asked);
    EXPECT_EQ(end.wait, c.want);
    EXPECT_EQ(end.clamped, c.clamped);
    EXPECT_EQ(end.failed_sync_count, 16);
    EXPECT_EQ(core.Next().at, now + c.want);
    now += c.want;
    EXPECT_EQ(core.TakeWakeUp(now), Reason::kInterval);
  }
}

// The backend's Retry-After lengthens the back-off (never shortens it), at most to 3600 s; a
// trigger file still cuts it short.
TEST(TimingCoreTest, RetryAfterLengthensTheBackOffUpTo3600s) {
  struct Case {
    int failures_before;  // earlier failures: the table's interval is 30, 60, 120, 180, 300 s
    Duration asked;
    Duration want;
  };
  const Case cases[] = {
      {0, 10s, 30s},     {0, 600s, 600s},    {4, 200s, 300s}, {4, 301s, 301s}, {0, 3600s, 3600s},
      {0, 3601s, 3600s}, {0, 86400s, 3600s}, {0, -5s, 30s},   {0, 0s, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.count());
    TimingCore core(kStart);
    TimePoint now = kStart;
    ASSERT_TRUE(core.TakeWakeUp(now));
    for (int i = 0; i < c.failures_before; ++i) {
      (void)core.OnFailure(now);
      now = core.Next().at;
      ASSERT_TRUE(core.TakeWakeUp(now));
    }
    CycleEnd end = core.OnFailure(now, c.asked);
    EXPECT_EQ(end.retry_after, c.asked);
    EXPECT_EQ(end.wait, c.want);
    EXPECT_EQ(core.Next(), (NextCycle{now + c.want, Reason::kInterval}));
  }

  TimingCore core(kStart);
  ASSERT_TRUE(core.TakeWakeUp(kStart));
  (void)core.OnFailure(kStart, 3600s);
  EXPECT_EQ(core.OnSignal(kStart + 5s, Signal::kAgentCrash), SignalOutcome::kDropped);
  EXPECT_EQ(core.OnSignal(kStart + 6s, Signal::kTriggerFile), SignalOutcome::kWakeUp);
  EXPECT_EQ(core.TakeWakeUp(kStart + 6s), Reason::kExternalTrigger);
}

// An agent that crashes while the backend is down asks for one cycle; the next ones wait for the
// back-off, and signals during it do not cut it short; the first success ends it.
TEST(TimingCoreTest, CrashDuringAnOutageAsksForOneCycle) {
  TimingCore core(kStart);
  ASSERT_TRUE(core.TakeWakeUp(kStart));
  (void)core.OnSuccess(kStart, 3600);
  TimePoint now = kStart + 100s;
  EXPECT_EQ(core.OnSignal(now, Signal::kAgentCrash), SignalOutcome::kWakeUp);
  EXPECT_EQ(core.TakeWakeUp(now), Reason::kExternalTrigger);
  // The crash signals again during the failed cycle (a crash loop).
  EXPECT_EQ(core.OnSignal(now, Signal::kAgentCrash), SignalOutcome::kQueued);
  CycleEnd end = core.OnFailure(now);
  EXPECT_EQ(end.dropped, 1);
  EXPECT_EQ(core.TakeWakeUp(now), std::nullopt);
  EXPECT_EQ(core.Next(), (NextCycle{now + 30s, Reason::kInterval}));
  EXPECT_EQ(core.OnSignal(now + 1s, Signal::kForceUpdate), SignalOutcome::kDropped);
  EXPECT_EQ(core.TakeWakeUp(now + 29s), std::nullopt);
  EXPECT_EQ(core.TakeWakeUp(now + 30s), Reason::kInterval);
  (void)core.OnSuccess(now + 30s, 3600);
  // Backing off no more: a signal wakes at once again.
  EXPECT_EQ(core.OnSignal(now + 31s, Signal::kAgentCrash), SignalOutcome::kWakeUp);
}

// Signals during a successful cycle each get a cycle of their own, up to the queue's capacity;
// a trigger file during a failed cycle keeps one.
TEST(TimingCoreTest, SignalsDuringACycle) {
  TimingCore core(kStart);
  ASSERT_TRUE(core.TakeWakeUp(kStart));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(core.OnSignal(kStart, Signal::kForceUpdate),
              i < 10 ? SignalOutcome::kQueued : SignalOutcome::kDropped);
  }
  (void)core.OnSuccess(kStart + 1s, 60);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(core.TakeWakeUp(kStart + 1s), Reason::kExternalTrigger) << i;
    (void)core.OnSuccess(kStart + 1s, 60);
  }
  EXPECT_EQ(core.TakeWakeUp(kStart + 1s), std::nullopt);

  ASSERT_EQ(core.TakeWakeUp(kStart + 61s), Reason::kInterval);
  (void)core.OnSignal(kStart + 61s, Signal::kAgentCrash);
  (void)core.OnSignal(kStart + 61s, Signal::kTriggerFile);
  (void)core.OnSignal(kStart + 61s, Signal::kForceUpdate);
  CycleEnd end = core.OnFailure(kStart + 62s);
  EXPECT_EQ(end.dropped, 2);
  EXPECT_EQ(core.TakeWakeUp(kStart + 62s), Reason::kExternalTrigger);
  (void)core.OnFailure(kStart + 62s);
  EXPECT_EQ(core.Next(), (NextCycle{kStart + 62s + 60s, Reason::kInterval}));
}

// The ticker: taken late, the next tick keeps to the period's grid and missed ticks are not
// delivered; a cycle's end restarts it a full period away.
TEST(TimingCoreTest, TicksKeepToTheGridUntilACycleEnds) {
  TimingCore core(kStart);
  ASSERT_TRUE(core.TakeWakeUp(kStart));
  (void)core.OnSuccess(kStart, 60);
  ASSERT_EQ(core.TakeWakeUp(kStart + 60s + 150s), Reason::kInterval);
  EXPECT_EQ(core.TickAt(), kStart + 4 * 60s);
  (void)core.OnSuccess(kStart + 215s, 60);
  EXPECT_EQ(core.Next().at, kStart + 275s);
}

}  // namespace
}  // namespace tavik::daemon
