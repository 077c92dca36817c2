// What happened to an update loop's timing, as an outside observer saw it (signals sent, cycles
// started and ended, with their times), and the rules every such history must keep, checked
// without the timing core (nothing here uses it): the same checker judges histories of the core
// driven alone and of the running update loop on a fake clock. Also the random scripts that
// drive both.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavik::daemon::timing_trace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// What asks for a cycle besides the ticker.
enum class Wake { kTriggerFile, kAgentCrash, kForceUpdate };

struct TraceEvent {
  enum Kind { kSignal, kCycleStart, kCycleEnd } kind;
  TimePoint at;
  Wake signal = Wake::kForceUpdate;       // kSignal
  std::string reason;                     // kCycleStart: the request's reason
  bool ok = false;                        // kCycleEnd
  int64_t interval = 0;                   // kCycleEnd, ok: the backend's interval (seconds)
  std::optional<Duration> retry_after{};  // kCycleEnd, failed: the backend's Retry-After
};

inline std::string Describe(const TraceEvent& e, TimePoint origin) {
  double t = std::chrono::duration<double>(e.at - origin).count();
  switch (e.kind) {
    case TraceEvent::kSignal: {
      const char* names[] = {"trigger file", "agent crash", "forced update"};
      return fmt::format("{:.3f} signal: {}", t, names[static_cast<int>(e.signal)]);
    }
    case TraceEvent::kCycleStart:
      return fmt::format("{:.3f} cycle starts: {}", t, e.reason);
    case TraceEvent::kCycleEnd:
      if (e.ok) return fmt::format("{:.3f} cycle ends: ok, interval {}", t, e.interval);
      if (e.retry_after) {
        return fmt::format(
            "{:.3f} cycle ends: failed, Retry-After {}s", t,
            std::chrono::duration_cast<std::chrono::seconds>(*e.retry_after).count());
      }
      return fmt::format("{:.3f} cycle ends: failed", t);
  }
  return "?";
}

// The rules, stated from the outside:
// - The first cycle is the only one with reason "starting", and it starts at start-up.
// - A cycle with reason "interval" starts exactly one wait after the previous cycle's end: the
//   backend's interval clamped to 30..3600 s after a success; after a failure the back-off
//   table's interval for the halved position (16 -> 8 -> 4 -> 2 -> 1 -> 0: 30, 60, 120, 180,
//   300 s), or the backend's Retry-After (at most 3600 s) when longer.
// - One cycle per wake-up: every "external_trigger" cycle has a signal of its own that asked for
//   it; after a failed cycle only a trigger file created during it keeps its claim, and while the
//   loop backs off only the trigger file claims one.
// - After a failed cycle no cycle starts sooner than its wait unless the trigger file asked.
// - Responsiveness: a signal sent while the loop waits starts a cycle at once, unless the loop
//   backs off after a failure and the signal is not the trigger file: then no cycle starts then.
//   Signals that came during a cycle and keep their claim start the next cycles at once.
// Returns the first broken rule with the history up to it, or nothing.
inline std::optional<std::string> CheckTrace(TimePoint start,
                                             const std::vector<TraceEvent>& trace) {
  auto table = [](int count) -> Duration {
    switch (count) {
      case 8:
        return 30s;
      case 4:
        return 60s;
      case 2:
        return 120s;
      case 1:
        return 180s;
      default:
        return 300s;
    }
  };
  int failed = 16;
  bool in_cycle = false;
  bool backing_off = false;
  bool started = false;
  TimePoint last_end = start;
  Duration wait = 300s;
  int claims = 0;                 // signals that still claim a cycle of their own
  bool trigger_in_cycle = false;  // a trigger file came during the current cycle
  bool trigger_waiting = false;   // ... or since the last cycle ended
  // A signal sent while waiting: whether a cycle must start at its time.
  std::optional<std::pair<TimePoint, bool>> expect;

  for (std::size_t i = 0; i < trace.size(); ++i) {
    const TraceEvent& e = trace[i];
    auto fail = [&](std::string what) -> std::optional<std::string> {
      std::string history;
      std::size_t from = i > 40 ? i - 40 : 0;
      for (std::size_t k = from; k <= i; ++k) history += "  " + Describe(trace[k], start) + "\n";
      return fmt::format("event {}: {}\n{}", i, what, history);
    };
    if (expect) {
      // What came right after a signal sent while waiting.
      auto [at, must] = *expect;
      expect.reset();
      bool now = e.kind == TraceEvent::kCycleStart && e.at == at;
      if (must && !now) return fail("a signal's claim did not start a cycle at once");
      if (!must && now) return fail("a signal cut the back-off short");
    }
    switch (e.kind) {
      case TraceEvent::kSignal: {
        bool trigger = e.signal == Wake::kTriggerFile;
        // At most ten wait (the force-update queue's room).
        if (in_cycle) {
          trigger_in_cycle |= trigger;
          claims = std::min(claims + 1, 10);
        } else if (!backing_off || trigger) {
          trigger_waiting |= trigger;
          claims = std::min(claims + 1, 10);
          expect = {e.at, true};
        } else {
          expect = {e.at, false};
        }
        break;
      }
      case TraceEvent::kCycleStart:
        if (in_cycle) return fail("a cycle started while another ran");
        if (!started) {
          if (e.reason != "starting") return fail("the first cycle is not \"starting\"");
          if (e.at != start) return fail("the first cycle did not start at start-up");
        } else {
          if (e.reason == "starting") return fail("a later cycle is \"starting\"");
          if (e.reason == "interval" && e.at != last_end + wait) {
            return fail(fmt::format(
                "an interval cycle started {:.3f} s after the previous end, want {:.3f} s",
                std::chrono::duration<double>(e.at - last_end).count(),
                std::chrono::duration<double>(wait).count()));
          }
          if (e.reason == "external_trigger") {
            if (claims == 0) return fail("a cycle started for a signal with no claim left");
            --claims;
          }
          if (backing_off && e.at < last_end + wait && !trigger_waiting) {
            return fail("a cycle started before the back-off's wait without the trigger file");
          }
        }
        started = true;
        in_cycle = true;
        trigger_in_cycle = false;
        trigger_waiting = false;
        break;
      case TraceEvent::kCycleEnd:
        if (!in_cycle) return fail("a cycle ended that had not started");
        in_cycle = false;
        last_end = e.at;
        if (e.ok) {
          failed = 16;
          wait = std::chrono::seconds(std::clamp<int64_t>(e.interval, 30, 3600));
          backing_off = false;
        } else {
          failed /= 2;
          wait = table(failed);
          if (e.retry_after) {
            wait = std::max(wait, std::clamp<Duration>(*e.retry_after, 0s, 3600s));
          }
          backing_off = true;
          claims = trigger_in_cycle ? 1 : 0;
          trigger_waiting = trigger_in_cycle;
        }
        // A signal of the cycle that keeps its claim starts the next cycle at once.
        if (claims > 0) expect = {e.at, true};
        break;
    }
  }
  return std::nullopt;
}

// A random script of what the outside world does: when signals come (of which kind, while the
// loop waits or during a cycle), how long cycles take and how the backend answers, in runs of
// outages and recoveries.
class Script {
 public:
  explicit Script(uint64_t seed) : rng_(seed) {}

  // While the loop waits until `due` (from `now`): a time strictly before it for a signal, or
  // nothing (the loop reaches its wake-up first).
  std::optional<TimePoint> SignalBefore(TimePoint now, TimePoint due) {
    if (due <= now || !Chance(0.35)) return std::nullopt;
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    if (span <= 1) return std::nullopt;
    return now + std::chrono::milliseconds(Uniform(0, span - 1));
  }
  Wake PickSignal() {
    double p = Real();
    if (p < 0.2) return Wake::kTriggerFile;
    if (p < 0.6) return Wake::kAgentCrash;
    return Wake::kForceUpdate;
  }
  // Signals during a cycle: how many (mostly none).
  int SignalsInCycle() {
    double p = Real();
    return p < 0.7 ? 0 : p < 0.9 ? 1 : 3;
  }
  // How long a cycle takes (mostly a moment; sometimes longer than short intervals).
  Duration CycleLength() {
    return Chance(0.8) ? Duration(std::chrono::milliseconds(Uniform(0, 2000)))
                       : Duration(std::chrono::seconds(Uniform(2, 200)));
  }

  struct Answer {
    bool ok;
    int64_t interval;                                 // ok
    std::optional<std::chrono::seconds> retry_after;  // failed
    int status;                                       // failed: 500, 503 or 429
  };
  Answer NextAnswer() {
    // The backend goes down and comes back in runs, so that long back-off chains happen.
    if (Chance(down_ ? 0.15 : 0.25)) down_ = !down_;
    if (!down_) {
      static constexpr int64_t kIntervals[] = {-5, 0,  10,  29,   30,   31,
                                               45, 60, 600, 3600, 3601, 86400};
      return {true, kIntervals[Uniform(0, std::size(kIntervals) - 1)], std::nullopt, 200};
    }
    Answer a{false, 0, std::nullopt, 500};
    if (Chance(0.3)) {
      static constexpr int64_t kHints[] = {0, 10, 45, 200, 600, 3599, 3600, 3601, 86400};
      a.status = Chance(0.5) ? 503 : 429;
      a.retry_after = std::chrono::seconds(kHints[Uniform(0, std::size(kHints) - 1)]);
    }
    return a;
  }

  bool Chance(double p) { return Real() < p; }
  int64_t Uniform(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  double Real() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

 private:
  std::mt19937_64 rng_;
  bool down_ = false;
};

// Random histories are drawn from seeds 1 to `count`; TAVIK_TIMING_SEED=<n> replays the history of
// one seed, TAVIK_TIMING_SEQUENCES=<n> draws that many instead.
inline std::vector<uint64_t> Seeds(uint64_t count) {
  if (const char* one = std::getenv("TAVIK_TIMING_SEED"); one != nullptr && *one != '\0') {
    return {std::strtoull(one, nullptr, 10)};
  }
  if (const char* n = std::getenv("TAVIK_TIMING_SEQUENCES"); n != nullptr && *n != '\0') {
    count = std::strtoull(n, nullptr, 10);
  }
  std::vector<uint64_t> seeds;
  for (uint64_t s = 1; s <= count; ++s) seeds.push_back(s);
  return seeds;
}

}  // namespace tavik::daemon::timing_trace
