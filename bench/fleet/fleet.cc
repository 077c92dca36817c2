#include "fleet/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <queue>
#include <random>

#include "apps/instruction_hold.h"
#include "daemon/agent_restart.h"
#include "devbackend/spreading.h"
#include "fleet/host_timing.h"

namespace tavik::fleet {
namespace {

constexpr Ms kNever = std::numeric_limits<Ms>::max();
// The back-off after the k-th failure in a row (k = 1..5 and beyond), as the supervisor's
// documentation promises it; the check below holds the timing core to it.
constexpr std::array<Ms, 5> kPromisedBackOff = {30 * kSecond, 60 * kSecond, 120 * kSecond,
                                                180 * kSecond, 300 * kSecond};
// A retry hint is followed for at most this long.
constexpr Ms kMaxRetryAfter = 3600 * kSecond;
// Requests one host kept for the 5-minute figure.
constexpr int kRing = 16;

enum class Kind : std::uint8_t { kStart, kCrash, kCycleEnd, kWake };

struct Event {
  Ms at;
  std::int32_t host;
  Kind kind;
  std::uint32_t gen;
  // Earliest first; at one instant by host, then kind, so that a run is the same every time.
  bool operator>(const Event& o) const {
    if (at != o.at) return at > o.at;
    if (host != o.host) return host > o.host;
    return kind > o.kind;
  }
};

enum class Outcome : std::uint8_t { kNone, kSucceeded, kFailed };

struct Host {
  std::unique_ptr<HostTiming> timing;
  std::int64_t id = 0;
  Ms start = 0;
  std::uint32_t gen = 0;  // a queued wake-up with another generation is stale
  bool cycling = false;
  bool agent_up = true;
  // The cycle under way.
  Outcome pending = Outcome::kNone;
  std::int64_t pending_interval = 0;
  std::optional<std::int64_t> pending_hint;
  // What the check knows: the last cycle's end and outcome.
  Outcome last = Outcome::kNone;
  Ms last_end = 0;
  int failures = 0;  // in a row
  Ms allowed = 0;    // no request before this, unless the agent crashed since a success
  Ms cycle_start = 0;
  Ms crashed_at = -1;  // the agent's last crash
  std::array<Ms, kRing> recent{};
  int recent_count = 0;
  // The bad package: tries in a row, the hold, and the good version installed after it.
  int bad_failures = 0;
  Ms held_until = 0;
  bool good_installed = false;
};

class Simulation {
 public:
  Simulation(const Scenario& s, TimingFactory factory)
      : s_(s), factory_(std::move(factory)), rng_(s.seed) {
    r_.scenario = s;
    minutes_ = static_cast<std::size_t>((s.duration + kMinute - 1) / kMinute);
    r_.per_minute.resize(minutes_);
    if (s.per_second) r_.per_second.resize(static_cast<std::size_t>(s.duration / kSecond + 1));
  }

  Result Run() {
    auto started = std::chrono::steady_clock::now();
    Place();
    while (!queue_.empty()) {
      Event e = queue_.top();
      queue_.pop();
      if (e.at >= s_.duration) break;
      Host& h = hosts_[static_cast<std::size_t>(e.host)];
      switch (e.kind) {
        case Kind::kStart:
          h.timing->Start(e.at);
          ScheduleWake(e.host, h);
          break;
        case Kind::kWake:
          if (e.gen == h.gen && !h.cycling) Poll(e.host, h, e.at);
          break;
        case Kind::kCycleEnd:
          EndCycle(e.host, h, e.at);
          break;
        case Kind::kCrash:
          Crash(e.host, h, e.at);
          break;
      }
    }
    Figures();
    r_.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return std::move(r_);
  }

 private:
  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  Ms UniformIn(Ms from, Ms to) { return from + static_cast<Ms>(Uniform() * (to - from)); }

  void Push(Ms at, std::int32_t host, Kind kind, std::uint32_t gen = 0) {
    if (at < s_.duration) queue_.push(Event{at, host, kind, gen});
  }

  // Start moments, supervisor IDs in the order of registration (the order of start), the
  // agents' first crashes.
  void Place() {
    const int n = s_.hosts;
    hosts_.resize(static_cast<std::size_t>(n));
    std::vector<std::pair<Ms, int>> order;
    order.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Ms start = i < static_cast<int>(s_.starts.size()) ? s_.starts[static_cast<std::size_t>(i)]
                                                        : UniformIn(0, s_.start_window);
      hosts_[static_cast<std::size_t>(i)].start = start;
      hosts_[static_cast<std::size_t>(i)].timing = factory_();
      order.emplace_back(start, i);
    }
    std::sort(order.begin(), order.end());
    for (std::size_t rank = 0; rank < order.size(); ++rank) {
      Host& h = hosts_[static_cast<std::size_t>(order[rank].second)];
      h.id = static_cast<std::int64_t>(rank) + 1;
      Push(h.start, order[rank].second, Kind::kStart);
    }
    for (int i = 0; i < n; ++i) {
      Host& h = hosts_[static_cast<std::size_t>(i)];
      ScheduleCrash(i, h.start);
      if (s_.crash_in_outage) {
        for (const Window& w : s_.outages) Push(UniformIn(w.from, w.to), i, Kind::kCrash);
      }
    }
  }

  void ScheduleCrash(int host, Ms after) {
    if (s_.agent_mtbf_h <= 0) return;
    const double mean = s_.agent_mtbf_h * static_cast<double>(kHour);
    Push(after + static_cast<Ms>(std::exponential_distribution<double>(1 / mean)(rng_)), host,
         Kind::kCrash);
  }

  void ScheduleWake(int host, Host& h) {
    ++h.gen;
    const Ms at = h.timing->NextWake();
    if (at != kNever) Push(at, host, Kind::kWake, h.gen);
  }

  bool InOutage(Ms t) const {
    return std::any_of(s_.outages.begin(), s_.outages.end(),
                       [t](const Window& w) { return t >= w.from && t < w.to; });
  }

  void Fail(int host, Ms at, std::string what) {
    if (r_.violations.size() < 20) r_.violations.push_back(Violation{host, at, std::move(what)});
  }

  // The check: a request no sooner than the back-off after failures (and the retry hint), nor
  // than the interval after a success unless the agent crashed since.
  void Check(int host, Host& h, Ms t) {
    if (h.last == Outcome::kNone) return;
    if (h.last == Outcome::kFailed && t < h.allowed) {
      Fail(host, t,
           fmt::format(
               "request {:.3f} s after its {}. failure in a row; the back-off allows {:.3f} s",
               static_cast<double>(t - h.last_end) / kSecond, h.failures,
               static_cast<double>(h.allowed - h.last_end) / kSecond));
    }
    // A crash from the start of the last cycle on asks for a cycle at once.
    if (h.last == Outcome::kSucceeded && h.crashed_at < h.cycle_start && t < h.allowed) {
      Fail(host, t,
           fmt::format("request {:.3f} s after a success that asked for {:.3f} s",
                       static_cast<double>(t - h.last_end) / kSecond,
                       static_cast<double>(h.allowed - h.last_end) / kSecond));
    }
  }

  void Count(Ms t, bool failed, bool rejected) {
    Counts& m = r_.per_minute[static_cast<std::size_t>(t / kMinute)];
    ++m.requests;
    m.failed += failed;
    m.rejected += rejected;
    if (s_.per_second) {
      Counts& sec = r_.per_second[static_cast<std::size_t>(t / kSecond)];
      ++sec.requests;
      sec.failed += failed;
      sec.rejected += rejected;
    }
    ++r_.requests;
  }

  void Remember(Host& h, Ms t) {
    h.recent[static_cast<std::size_t>(h.recent_count % kRing)] = t;
    ++h.recent_count;
    int within = 0;
    for (int k = 0; k < std::min(h.recent_count, kRing); ++k) {
      if (t - h.recent[static_cast<std::size_t>(k)] < 5 * kMinute) ++within;
    }
    r_.max_host_5min = std::max(r_.max_host_5min, within);
  }

  // One configuration request and the backend's answer; the cycle ends later.
  void Poll(int host, Host& h, Ms t) {
    Check(host, h, t);
    Remember(h, t);
    h.cycling = true;
    h.cycle_start = t;
    if (!h.timing->CycleStarted(t)) Fail(host, t, "woken up with no cycle due");
    h.pending_hint.reset();
    Ms took = s_.failed_cycle;
    if (InOutage(t)) {
      h.pending = Outcome::kFailed;
      Count(t, true, false);
    } else if (!Admit(t)) {
      h.pending = Outcome::kFailed;
      if (s_.retry_after) h.pending_hint = Book(t);
      Count(t, false, true);
    } else {
      h.pending = Outcome::kSucceeded;
      h.pending_interval =
          s_.spread ? devbackend::SpreadInterval(s_.interval_s, devbackend::SpreadKey(h.id, ""),
                                                 (s_.epoch_ms + t) / kSecond)
                    : s_.interval_s;
      took = s_.cycle;
      Instruction(h, t);
      // The cycle restarts a crashed agent, after the product's crash delay.
      if (!h.agent_up) {
        took += std::chrono::duration_cast<std::chrono::milliseconds>(daemon::CrashRestartDelay(1))
                    .count();
      }
      Count(t, false, false);
    }
    Push(t + took, host, Kind::kCycleEnd);
  }

  // An answered poll carries the agent instruction out: the bad package fails the cycle
  // unless it is held; the good one that replaces it is installed once.
  void Instruction(Host& h, Ms t) {
    if (!s_.bad_package || t < s_.bad_package->from) return;
    Counts& m = r_.per_minute[static_cast<std::size_t>(t / kMinute)];
    if (t >= s_.bad_package->to) {
      if (h.good_installed) return;
      h.good_installed = true;
      m.bytes += s_.package_bytes;
      r_.bytes += s_.package_bytes;
      return;
    }
    if (s_.hold_failing && t < h.held_until) return;  // held: nothing downloaded, the poll succeeds
    m.bytes += s_.package_bytes;
    r_.bytes += s_.package_bytes;
    if (s_.package_cannot_start) {
      ++m.bounces;
      ++r_.bounces;
    }
    h.pending = Outcome::kFailed;
    ++h.bad_failures;
    const Ms hold =
        std::chrono::duration_cast<std::chrono::milliseconds>(apps::HoldLength(h.bad_failures))
            .count();
    if (hold > 0) h.held_until = t + hold;
  }

  // The capacity: `capacity_per_min` answers in each minute; the rest are rejected.
  bool Admit(Ms t) {
    if (s_.capacity_per_min <= 0) return true;
    const std::int64_t minute = t / kMinute;
    if (minute != admit_minute_) {
      admit_minute_ = minute;
      admitted_ = 0;
    }
    if (static_cast<double>(admitted_) >= s_.capacity_per_min) return false;
    ++admitted_;
    return true;
  }

  // The Retry-After of a rejected request: the backend books retries at half its capacity, one
  // after the other, at least the back-off's longest step ahead (a shorter hint would not be
  // followed by a host whose back-off is longer).
  std::int64_t Book(Ms t) {
    const double now = static_cast<double>(t) / kSecond;
    booking_cursor_ = std::max(booking_cursor_, now + 300);
    const double at = booking_cursor_;
    booking_cursor_ += 120 / s_.capacity_per_min;
    return static_cast<std::int64_t>(std::ceil(at - now));
  }

  void EndCycle(int host, Host& h, Ms t) {
    h.cycling = false;
    h.last_end = t;
    h.last = h.pending;
    if (h.pending == Outcome::kSucceeded) {
      h.timing->CycleSucceeded(t, h.pending_interval);
      h.failures = 0;
      h.allowed = t + h.pending_interval * kSecond;
      if (!h.agent_up) {
        h.agent_up = true;
        ScheduleCrash(host, t);
      }
    } else {
      h.timing->CycleFailed(t, h.pending_hint);
      ++h.failures;
      Ms wait = kPromisedBackOff[static_cast<std::size_t>(std::min(h.failures, 5) - 1)];
      if (h.pending_hint)
        wait = std::max(wait, std::min(*h.pending_hint * kSecond, kMaxRetryAfter));
      h.allowed = t + wait;
    }
    ScheduleWake(host, h);
  }

  void Crash(int host, Host& h, Ms t) {
    if (!h.agent_up || t < h.start) return;
    h.agent_up = false;
    ++r_.crashes;
    h.crashed_at = t;
    // The agent's watchdog asks the update loop for a cycle.
    h.timing->AgentCrashed(t);
    if (!h.cycling) ScheduleWake(host, h);
  }

  void Figures() {
    const double minutes = static_cast<double>(s_.duration) / kMinute;
    r_.steady_per_minute =
        static_cast<double>(s_.hosts) * 60.0 / static_cast<double>(s_.interval_s);
    for (const Counts& c : r_.per_minute)
      r_.peak_per_minute = std::max(r_.peak_per_minute, c.requests);
    const std::size_t full_minutes = static_cast<std::size_t>(s_.duration / kMinute);
    const std::size_t late = static_cast<std::size_t>(
        std::min<Ms>(static_cast<Ms>(full_minutes), s_.interval_s * kSecond / kMinute));
    for (std::size_t m = full_minutes - late; m < full_minutes; ++m) {
      r_.late_peak_per_minute = std::max(r_.late_peak_per_minute, r_.per_minute[m].requests);
    }
    r_.mean_per_minute = static_cast<double>(r_.requests) / minutes;
    r_.requests_per_host_hour =
        static_cast<double>(r_.requests) / s_.hosts / (static_cast<double>(s_.duration) / kHour);
    // The disturbance to settle from: the end of the last outage, or a start of every host within
    // less than an interval.
    Ms since = -1;
    for (const Window& w : s_.outages) since = std::max(since, w.to);
    if (s_.starts.empty() && s_.start_window < s_.interval_s * kSecond) {
      since = std::max(since, s_.start_window);
    }
    if (since < 0) return;
    r_.settles = true;
    // Steady: no minute above the steady rate by more than half of it or four standard
    // deviations of a random fleet's count, whichever is larger.
    const double bound = r_.steady_per_minute +
                         std::max(0.5 * r_.steady_per_minute, 4 * std::sqrt(r_.steady_per_minute));
    const std::size_t full = static_cast<std::size_t>(s_.duration / kMinute);
    std::size_t first = static_cast<std::size_t>((since + kMinute - 1) / kMinute);
    std::size_t settled_from = full;
    for (std::size_t m = full; m > first; --m) {
      if (static_cast<double>(r_.per_minute[m - 1].requests) > bound) break;
      settled_from = m - 1;
    }
    // It must hold for a whole interval at least to count.
    if (settled_from < full &&
        static_cast<Ms>(full - settled_from) * kMinute >= s_.interval_s * kSecond) {
      r_.settled = true;
      r_.settle_time = static_cast<Ms>(settled_from) * kMinute - since;
      if (*r_.settle_time < 0) r_.settle_time = 0;
    }
  }

  const Scenario& s_;
  TimingFactory factory_;
  std::mt19937_64 rng_;
  Result r_;
  std::size_t minutes_ = 0;
  std::vector<Host> hosts_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
  std::int64_t admit_minute_ = -1;
  std::int64_t admitted_ = 0;
  double booking_cursor_ = 0;
};

}  // namespace

Result Simulate(const Scenario& scenario, TimingFactory timing) {
  return Simulation(scenario, timing ? std::move(timing) : TimingFactory(CoreTiming)).Run();
}

const std::vector<std::string>& ScenarioNames() {
  static const std::vector<std::string> names = {"steady",       "outage",
                                                 "outage-crash", "mass-restart",
                                                 "overload",     "overload-retry-after",
                                                 "bad-package",  "bad-package-unheld",
                                                 "bad-version",  "bad-version-unheld"};
  return names;
}

std::optional<Scenario> NamedScenario(const std::string& name, int hosts, Ms duration,
                                      bool spread) {
  Scenario s;
  s.name = spread ? name + "-spread" : name;
  s.hosts = hosts;
  s.duration = duration;
  s.spread = spread;
  // The outage starts a quarter into the run (6 h of 24) and lasts an hour.
  const Window outage{duration / 4, duration / 4 + kHour};
  const double steady_per_min = static_cast<double>(hosts) * 60 / static_cast<double>(s.interval_s);
  if (name == "steady") {
  } else if (name == "outage") {
    s.outages = {outage};
  } else if (name == "outage-crash") {
    s.outages = {outage};
    s.crash_in_outage = true;
  } else if (name == "mass-restart") {
    s.start_window = kMinute;
  } else if (name == "overload" || name == "overload-retry-after") {
    s.outages = {outage};
    s.capacity_per_min = 2 * steady_per_min;
    s.retry_after = name == "overload-retry-after";
  } else if (name == "bad-package" || name == "bad-package-unheld" || name == "bad-version" ||
             name == "bad-version-unheld") {
    s.bad_package = Window{duration / 4, duration / 4 + 2 * kHour};
    s.hold_failing = !name.ends_with("-unheld");
    s.package_cannot_start = name.starts_with("bad-version");
  } else {
    return std::nullopt;
  }
  return s;
}

}  // namespace tavik::fleet
