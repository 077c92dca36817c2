// fleet: the fleet simulator's command line. See README.md, "Fleet behaviour".
// Exits 1 when a host broke the back-off in any scenario, 2 for bad flags.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace {

using tavik::fleet::kHour;
using tavik::fleet::kSecond;
using tavik::fleet::Ms;

constexpr const char* kUsage = R"(Usage: fleet [flags]

Named scenarios (each run as it is, and with --spread also with the backend's spreading):
  --scenario NAME    steady, outage, outage-crash, mass-restart, overload,
                     overload-retry-after, or all (repeatable; default all)
  --hosts N          simulated hosts (100000)
  --hours H          simulated hours (24)
  --spread           also run each scenario with the backend spreading its intervals
  --only-spread      run each scenario with the spreading only
  --seed N           seed of the start phases and crashes (1)
  --out DIR          write <scenario>.csv (requests per minute) and <scenario>.png there

A scenario of one's own (--custom NAME instead of --scenario), e.g. a real run's replay:
  --interval S       the backend's next_request_interval_sec (3600)
  --duration-s S     length of the run in seconds
  --starts FILE      start moments: CSV with a header, the start in seconds in the last column
  --start-window S   hosts start uniformly within the first S seconds (one interval)
  --outage FROM:TO   seconds; repeatable
  --crash-in-outage  every agent crashes once in each outage
  --agent-mtbf-h H   mean hours between an agent's crashes (168; 0: none)
  --capacity R       configuration answers per minute; 503 beyond (unlimited)
  --retry-after      the 503 carries Retry-After
  --epoch-ms MS      Unix time of the run's start (for the spreading's slots)
  --cycle-ms MS      duration of a successful cycle (500)
  --per-second       also write <name>.per_second.csv
)";

// Reports the reason and the full usage on stderr, and returns exit code 2 so that main can return
// it directly.
int BadFlags(const std::string& why) {
  std::fprintf(stderr, "fleet: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// The whole text must parse as a non-negative number: "12x", "-1" and the empty string fail, while
// "1e3" gives 1000.
bool ParseNumber(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && out >= 0;
}

// Truncates toward zero, so 1.2345 s becomes 1234 ms.
Ms Seconds(double s) { return static_cast<Ms>(s * kSecond); }

// Appends to `starts` rather than replacing it, so a repeated --starts adds its lines to those
// already read.
bool ReadStarts(const std::string& path, std::vector<Ms>& starts, std::string& error) {
  std::ifstream f(path);
  if (!f) {
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  // The first line is dropped unread as the header, whatever it holds.
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    double s = 0;
    // Takes the text after the last comma; a line with no comma has rfind return npos, and npos +
    // 1 wraps to 0, so the whole line is parsed.
    if (!ParseNumber(line.substr(line.rfind(',') + 1), s)) {
      error = fmt::format("{}: bad line '{}'", path, line);
      return false;
    }
    starts.push_back(Seconds(s));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  int hosts = 100000;
  double hours = 24;
  bool spread = false;
  bool only_spread = false;
  std::uint64_t seed = 1;
  std::string out;
  std::string custom;
  // Collects the flags of a custom scenario; it is only run when --custom is given.
  tavik::fleet::Scenario c;
  // Zero marks "--start-window not given" for the check further down, so an explicit
  // --start-window 0 also ends up as one interval.
  c.start_window = 0;
  double duration_s = 0;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Consumes the next argument by advancing `i`, so the loop skips it; this fails when the flag
    // is the last argument.
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    auto number = [&](double& v) {
      std::string text;
      return value(text) && ParseNumber(text, v);
    };
    double d = 0;
    std::string v;
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (flag == "--scenario") {
      if (!value(v)) return BadFlags("--scenario needs a name");
      names.push_back(v);
    } else if (flag == "--hosts") {
      // Any fraction is dropped: 2.7 hosts gives 2.
      if (!number(d) || d < 1 || d > 10'000'000) return BadFlags("bad --hosts");
      hosts = static_cast<int>(d);
    } else if (flag == "--hours") {
      if (!number(d) || d <= 0) return BadFlags("bad --hours");
      hours = d;
    } else if (flag == "--spread") {
      spread = true;
    } else if (flag == "--only-spread") {
      only_spread = true;
    } else if (flag == "--seed") {
      if (!number(d)) return BadFlags("bad --seed");
      seed = static_cast<std::uint64_t>(d);
    } else if (flag == "--out") {
      if (!value(out)) return BadFlags("--out needs a directory");
    } else if (flag == "--custom") {
      if (!value(custom)) return BadFlags("--custom needs a name");
    } else if (flag == "--interval") {
      if (!number(d) || d < 1) return BadFlags("bad --interval");
      c.interval_s = static_cast<std::int64_t>(d);
    } else if (flag == "--duration-s") {
      if (!number(d) || d <= 0) return BadFlags("bad --duration-s");
      duration_s = d;
    } else if (flag == "--starts") {
      std::string error;
      if (!value(v) || !ReadStarts(v, c.starts, error)) return BadFlags(error);
    } else if (flag == "--start-window") {
      if (!number(d)) return BadFlags("bad --start-window");
      c.start_window = Seconds(d);
    } else if (flag == "--outage") {
      double from = 0;
      double to = 0;
      // Splits at the first colon, and both sides must be non-negative with TO above FROM:
      // "21600:25200" is an outage from 6 h to 7 h.
      if (!value(v) || v.find(':') == std::string::npos ||
          !ParseNumber(v.substr(0, v.find(':')), from) ||
          !ParseNumber(v.substr(v.find(':') + 1), to) || to <= from) {
        return BadFlags("bad --outage, want FROM:TO in seconds");
      }
      c.outages.push_back({Seconds(from), Seconds(to)});
    } else if (flag == "--crash-in-outage") {
      c.crash_in_outage = true;
    } else if (flag == "--agent-mtbf-h") {
      if (!number(d)) return BadFlags("bad --agent-mtbf-h");
      c.agent_mtbf_h = d;
    } else if (flag == "--capacity") {
      if (!number(d) || d <= 0) return BadFlags("bad --capacity");
      c.capacity_per_min = d;
    } else if (flag == "--retry-after") {
      c.retry_after = true;
    } else if (flag == "--epoch-ms") {
      if (!number(d)) return BadFlags("bad --epoch-ms");
      c.epoch_ms = static_cast<std::int64_t>(d);
    } else if (flag == "--cycle-ms") {
      if (!number(d)) return BadFlags("bad --cycle-ms");
      c.cycle = static_cast<Ms>(d);
    } else if (flag == "--per-second") {
      c.per_second = true;
    } else {
      return BadFlags("unknown flag " + flag);
    }
  }

  std::vector<tavik::fleet::Scenario> runs;
  if (!custom.empty()) {
    c.name = custom;
    // A starts file fixes the host count at one host per line read, overriding --hosts.
    c.hosts = c.starts.empty() ? hosts : static_cast<int>(c.starts.size());
    // --duration-s takes precedence over --hours.
    c.duration = duration_s > 0 ? Seconds(duration_s) : static_cast<Ms>(hours * kHour);
    // An unset window defaults to one interval, which spreads the poll phases at random.
    if (c.start_window == 0) c.start_window = c.interval_s * kSecond;
    c.seed = seed;
    c.spread = spread || only_spread;
    // Adds "-spread" only when the name does not already contain "spread".
    if (c.spread && c.name.find("spread") == std::string::npos) c.name += "-spread";
    runs.push_back(c);
  } else {
    // Without --scenario, or when "all" appears anywhere among the names, every named scenario
    // runs and the other names given are dropped.
    if (names.empty() || std::find(names.begin(), names.end(), "all") != names.end()) {
      names = tavik::fleet::ScenarioNames();
    }
    for (const std::string& name : names) {
      for (bool with_spread : {false, true}) {
        // By default only the plain run happens; --spread adds the spread run, and --only-spread
        // keeps only the spread run.
        if (with_spread ? !(spread || only_spread) : only_spread) continue;
        // An unknown name stops the program with exit code 2 before anything has run.
        auto s =
            tavik::fleet::NamedScenario(name, hosts, static_cast<Ms>(hours * kHour), with_spread);
        if (!s) return BadFlags("unknown scenario " + name);
        s->seed = seed;
        runs.push_back(*s);
      }
    }
  }

  bool broken = false;
  // The bad package under both rules, for their side-by-side plot.
  std::map<std::string, tavik::fleet::Result> bad_package;
  // Runs one scenario after another, flushing each summary so that progress shows during long
  // runs.
  for (const auto& s : runs) {
    tavik::fleet::Result r = tavik::fleet::Simulate(s);
    std::fputs(tavik::fleet::Summary(r).c_str(), stdout);
    std::fflush(stdout);
    // A violation does not stop the later runs; it only sets the exit code reported at the end.
    broken = broken || !r.violations.empty();
    if (!out.empty()) {
      std::string error;
      if (!tavik::fleet::WriteOutputs(r, out, error)) {
        std::fprintf(stderr, "fleet: %s\n", error.c_str());
        return 1;
      }
      // A write that succeeds but leaves `error` set means gnuplot was missing: this is a warning,
      // not a failure.
      if (!error.empty()) std::fprintf(stderr, "fleet: %s\n", error.c_str());
    }
    // Keeps only the bad-package results, keyed by their full name including any "-spread" suffix,
    // for the pairing below.
    if (s.bad_package) bad_package.emplace(s.name, std::move(r));
  }
  for (const char* name :
       {"bad-package", "bad-version", "bad-package-spread", "bad-version-spread"}) {
    const std::string kind = name;
    // Takes the name up to "-spread": "bad-version-spread" gives "bad-version" with suffix
    // "-spread", so the unheld run looked up is "bad-version-unheld-spread" and the plot written
    // is "bad-version-bytes-spread".
    const std::string plain = kind.substr(0, kind.find("-spread"));
    const std::string suffix = kind.size() > plain.size() ? "-spread" : "";
    auto held = bad_package.find(kind);
    auto unheld = bad_package.find(plain + "-unheld" + suffix);
    // A pair is skipped silently without --out, or when either of its runs did not happen.
    if (out.empty() || held == bad_package.end() || unheld == bad_package.end()) continue;
    std::string error;
    if (!tavik::fleet::WriteBytesComparison(held->second, unheld->second, out,
                                            plain + "-bytes" + suffix, error)) {
      std::fprintf(stderr, "fleet: %s\n", error.c_str());
      return 1;
    }
    if (!error.empty()) std::fprintf(stderr, "fleet: %s\n", error.c_str());
  }
  // Checked only after all files are written, so the outputs of a broken run are still available
  // for inspection.
  if (broken) {
    std::fputs("fleet: INVARIANT BROKEN: a host polled sooner than its back-off allows\n", stderr);
    return 1;
  }
  return 0;
}
