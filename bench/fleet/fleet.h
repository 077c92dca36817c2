// The fleet simulator: many supervisors, each driven by the update loop's own timing core, against
// a simulated backend (outages, a capacity, retry hints, spread intervals) on simulated time.
// What it measures is what a fleet does to its backend: requests per minute, per host, and how
// long the load takes to settle after a disturbance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/host_timing.h"

namespace tavik::fleet {

// Simulated time: milliseconds from the run's start (Ms).
inline constexpr Ms kSecond = 1000;
inline constexpr Ms kMinute = 60 * kSecond;
inline constexpr Ms kHour = 60 * kMinute;

struct Window {
  Ms from = 0;
  Ms to = 0;  // exclusive
};

struct Scenario {
  std::string name = "steady";
  int hosts = 100000;
  Ms duration = 24 * kHour;
  // The backend's next_request_interval_sec.
  std::int64_t interval_s = 3600;
  // Hosts start at moments spread uniformly over [0, start_window): one interval gives random
  // poll phases; a minute is a mass restart (a data-centre power event).
  Ms start_window = 3600 * kSecond;
  // Explicit start moments, one per host (a replay of a real run); overrides start_window.
  std::vector<Ms> starts;
  // Every configuration request inside an outage fails.
  std::vector<Window> outages;
  // Every agent crashes once, at a random moment of each outage (agents that depend on the
  // backend do).
  bool crash_in_outage = false;
  // Mean time between crashes of one agent, in hours; 0: agents crash only in outages.
  double agent_mtbf_h = 24 * 7;
  // Configuration requests the backend answers in a minute; beyond it a 503. 0: unlimited.
  double capacity_per_min = 0;
  // The 503 of an overloaded backend carries Retry-After: the backend books the rejected hosts'
  // retries one after the other at half its capacity.
  bool retry_after = false;
  // The backend spreads the intervals it hands out (devbackend/spreading.h).
  bool spread = false;
  // Unix time of the run's start in milliseconds, for the spreading's slots.
  std::int64_t epoch_ms = 1'800'000'000'000;
  // How long a cycle takes: a successful one (configuration, synchronisation, status report) and
  // a failed one (the configuration request alone).
  Ms cycle = 500;
  Ms failed_cycle = 50;
  // An agent instruction whose package fails (its checksum does not match) from bad_package.from
  // to bad_package.to, when a good one replaces it; every try downloads the whole package.
  std::optional<Window> bad_package;
  std::int64_t package_bytes = 50LL << 20;
  // The bad package's agent cannot start: each try also stops and swaps the installed agent (a
  // bounce) before it fails.
  bool package_cannot_start = false;
  // The rule for a failing instruction: held after its third failure in a row (the supervisor's
  // rule), or tried again at every poll, failing the cycle each time (the rule before it).
  bool hold_failing = true;
  std::uint64_t seed = 1;
  // Also count requests per second (for a comparison with a real run).
  bool per_second = false;
};

// A host that sent a request sooner than its back-off or interval allows.
struct Violation {
  int host = 0;
  Ms at = 0;
  std::string what;
};

struct Counts {
  std::int64_t requests = 0;
  std::int64_t failed = 0;    // in an outage
  std::int64_t rejected = 0;  // beyond the capacity
  std::int64_t bytes = 0;     // agent packages downloaded
  std::int64_t bounces = 0;   // installed agents stopped for a version that then failed
};

struct Result {
  Scenario scenario;
  std::vector<Counts> per_minute;
  std::vector<Counts> per_second;  // with scenario.per_second
  std::int64_t requests = 0;
  std::int64_t crashes = 0;
  std::int64_t bytes = 0;
  std::int64_t bounces = 0;
  // The expected requests per minute when every host polls once per interval.
  double steady_per_minute = 0;
  std::int64_t peak_per_minute = 0;
  // The peak over the run's last interval: what stays of a disturbance.
  std::int64_t late_peak_per_minute = 0;
  double mean_per_minute = 0;
  double requests_per_host_hour = 0;
  // The most requests one host sent within any 5 minutes.
  int max_host_5min = 0;
  // From the end of the last disturbance (outage, mass start) until the load per minute stays
  // within steady bounds to the end of the run; nullopt when it never does, or without one.
  std::optional<Ms> settle_time;
  bool settles = false;  // the run has a disturbance to settle from
  bool settled = false;  // it did
  std::vector<Violation> violations;
  double wall_s = 0;
};

// Runs `scenario` to its end, every host timed by `timing`'s products (default: the update loop's
// timing core).
[[nodiscard]] Result Simulate(const Scenario& scenario, TimingFactory timing = {});

// The named scenarios at a given size: "steady", "outage", "outage-crash", "mass-restart",
// "overload", "overload-retry-after", "bad-package" (a 50 MiB agent package whose checksum does
// not match for 2 h, a quarter into the run) and "bad-package-unheld" (the same, tried at every
// poll), "bad-version" and "bad-version-unheld" (the same with a package whose agent cannot
// start: each try bounces the installed agent); each optionally with the backend's spreading.
[[nodiscard]] std::optional<Scenario> NamedScenario(const std::string& name, int hosts, Ms duration,
                                                    bool spread);
[[nodiscard]] const std::vector<std::string>& ScenarioNames();

// The summary lines of a result (one "FIGURE <name> <value>" line each, then a readable one).
[[nodiscard]] std::string Summary(const Result& r);

// Writes <dir>/<name>.csv (per minute; per second too when counted) and, when gnuplot is found,
// <dir>/<name>.png. False with `error` set when a file cannot be written; a missing gnuplot is
// only reported in `error` with true.
[[nodiscard]] bool WriteOutputs(const Result& r, const std::string& dir, std::string& error);

// For two runs of one disturbance under two rules (the bad package held and tried at every
// poll): <dir>/<name>.png, the package bytes per minute of both, drawn from their CSV files
// (written first by WriteOutputs). As WriteOutputs for gnuplot.
[[nodiscard]] bool WriteBytesComparison(const Result& held, const Result& unheld,
                                        const std::string& dir, const std::string& name,
                                        std::string& error);

}  // namespace tavik::fleet
