#include "fleet/fleet.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace tavik::fleet {
namespace {

constexpr int kHosts = 1000;
constexpr Ms kDuration = 24 * kHour;

std::int64_t Rejected(const Result& r) {
  std::int64_t n = 0;
  for (const Counts& c : r.per_minute) n += c.rejected;
  return n;
}

Result RunScenario(const std::string& name, bool spread) {
  auto s = NamedScenario(name, kHosts, kDuration, spread);
  EXPECT_TRUE(s.has_value()) << name;
  Result r = Simulate(*s);
  for (const Violation& v : r.violations) {
    ADD_FAILURE() << name << (spread ? " spread" : "") << ": host " << v.host << " at " << v.at
                  << " ms: " << v.what;
  }
  return r;
}

// Every scenario on a small fleet, through the update loop's timing core: no host polls sooner
// than its back-off or interval allows, and the figures say what each scenario is about.
TEST(FleetTest, ScenariosKeepTheBackOffAndShowTheirShape) {
  for (bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "spread" : "plain");
    Result steady = RunScenario("steady", spread);
    // Once an hour, a little more for the agents' crashes; one poll in any 5 minutes unless a
    // crash asked for another.
    EXPECT_GT(steady.requests_per_host_hour, 0.95);
    EXPECT_LT(steady.requests_per_host_hour, 1.1);
    EXPECT_LE(steady.max_host_5min, 2);
    EXPECT_FALSE(steady.settles);

    Result outage = RunScenario("outage", spread);
    // Every host comes back within the back-off's longest step after the outage.
    EXPECT_GT(outage.peak_per_minute, 5 * outage.steady_per_minute);
    // 30, 60, 120, 180 s and then 300 s apart: at most 4 in 5 minutes, and a crash.
    EXPECT_LE(outage.max_host_5min, 5);
    EXPECT_TRUE(outage.settles);
    // Only the spreading brings the fleet back to an even load within the run: without it the
    // whole fleet keeps polling within the back-off's last 300 s of every hour.
    EXPECT_EQ(outage.settled, spread);
    if (spread) {
      EXPECT_LT(outage.late_peak_per_minute, 2 * outage.steady_per_minute);
    } else {
      EXPECT_GT(outage.late_peak_per_minute, 8 * outage.steady_per_minute);
    }
    if (spread) {
      EXPECT_LE(*outage.settle_time, 2 * kHour);
    }

    Result crash = RunScenario("outage-crash", spread);
    EXPECT_GE(crash.crashes, kHosts);
    EXPECT_LE(crash.max_host_5min, 5);
    // A crash asks for a poll at once, and the host falls into the back-off sooner; but through
    // the hour, no host sends more than the back-off's steps: 0, 30, 90, 210, 390 s and every
    // 300 s after that, 15 requests.
    for (const Result* r : {&outage, &crash}) {
      std::int64_t failed = 0;
      for (const Counts& c : r->per_minute) failed += c.failed;
      EXPECT_LE(failed, 15 * kHosts);
    }

    Result restart = RunScenario("mass-restart", spread);
    EXPECT_GE(restart.peak_per_minute, kHosts * 9 / 10);
    EXPECT_EQ(restart.settled, spread);

    Result overload = RunScenario("overload", spread);
    Result hinted = RunScenario("overload-retry-after", spread);
    EXPECT_GT(Rejected(overload), kHosts / 2);
    // The retry hint spreads the herd: fewer requests, far fewer of them rejected.
    EXPECT_LT(hinted.requests, overload.requests);
    EXPECT_LT(Rejected(hinted), Rejected(overload) / 2);
  }
}

// A failing agent package for 2 h: tried at every poll, each host downloads it at the back-off's
// pace (30, 60, 120, 180, then every 300 s); held after its third failure, a host downloads it
// three times, then once more an hour later, and polls at the backend's interval meanwhile.
TEST(FleetTest, AHeldBadPackageIsDownloadedAFewTimesNotAtEveryPoll) {
  Result held = RunScenario("bad-package", false);
  Result unheld = RunScenario("bad-package-unheld", false);
  const std::int64_t package = held.scenario.package_bytes;
  // The good package afterwards, once per host, under both rules.
  EXPECT_LE(held.bytes, (4 + 1) * package * kHosts);
  EXPECT_GE(held.bytes, (3 + 1) * package * kHosts * 9 / 10);
  // Within 2 h: the first poll within the hour, then 4 steps in about 6.5 min, then every 5 min.
  EXPECT_GT(unheld.bytes, 15 * package * kHosts);
  EXPECT_EQ(held.bounces, 0);
  EXPECT_GT(unheld.requests, held.requests);

  auto s = NamedScenario("bad-package", kHosts, kDuration, false);
  s->package_cannot_start = true;
  s->hold_failing = false;
  Result bouncing = Simulate(*s);
  s->hold_failing = true;
  Result held_bouncing = Simulate(*s);
  EXPECT_GT(bouncing.bounces, 15 * kHosts);
  EXPECT_LE(held_bouncing.bounces, 4 * kHosts);
}

// A host that retries 10 s after any failure: the check must catch it.
class HastyTiming : public HostTiming {
 public:
  void Start(Ms now) override { next_ = now; }
  bool CycleStarted(Ms) override {
    next_ = std::numeric_limits<Ms>::max();
    return true;
  }
  void CycleSucceeded(Ms now, std::int64_t interval_s) override {
    next_ = now + interval_s * kSecond;
  }
  void CycleFailed(Ms now, std::optional<std::int64_t>) override { next_ = now + 10 * kSecond; }
  void AgentCrashed(Ms now) override { next_ = now; }
  [[nodiscard]] Ms NextWake() const override { return next_; }

 private:
  Ms next_ = 0;
};

TEST(FleetTest, TheCheckCatchesAHostThatRetriesTooSoon) {
  auto s = NamedScenario("outage", 20, 12 * kHour, false);
  ASSERT_TRUE(s);
  Result r = Simulate(*s, [] { return std::make_unique<HastyTiming>(); });
  ASSERT_FALSE(r.violations.empty());
  EXPECT_NE(r.violations[0].what.find("the back-off allows 30.000 s"), std::string::npos)
      << r.violations[0].what;
  EXPECT_NE(Summary(r).find("INVARIANT BROKEN outage"), std::string::npos);

  // Without failures the same host is within its rights.
  auto steady = NamedScenario("steady", 20, 12 * kHour, false);
  EXPECT_TRUE(Simulate(*steady, [] { return std::make_unique<HastyTiming>(); }).violations.empty());
}

}  // namespace
}  // namespace tavik::fleet
