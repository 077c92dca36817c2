// The simulator's outputs: summary lines, per-minute (and per-second) CSV files, PNG plots drawn
// by gnuplot.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet.h"
#include "platform/command.h"

namespace tavik::fleet {
namespace {

// Builds the one-line scenario description that Summary prints after the scenario name and
// WriteOutputs puts in the plot title. Duration is shown in hours with {:g}, so a duration of 90
// minutes prints as "1.5 h".
std::string Describe(const Scenario& s) {
  std::string d = fmt::format("{} hosts, {:g} h, interval {} s", s.hosts,
                              static_cast<double>(s.duration) / kHour, s.interval_s);
  // Replayed starts take precedence over the start window, and the window is mentioned only when
  // it is shorter than one poll interval; with a 300 s interval and a 60 s window this appends ",
  // every host starts within 60 s".
  if (!s.starts.empty()) {
    d += ", replayed starts";
  } else if (s.start_window < s.interval_s * kSecond) {
    d += fmt::format(", every host starts within {:g} s",
                     static_cast<double>(s.start_window) / kSecond);
  }
  // Each outage window adds its own clause, in the order stored in the scenario.
  for (const Window& w : s.outages) {
    d += fmt::format(", outage {:g}..{:g} s", static_cast<double>(w.from) / kSecond,
                     static_cast<double>(w.to) / kSecond);
  }
  if (s.crash_in_outage) d += ", every agent crashes in it";
  if (s.capacity_per_min > 0) d += fmt::format(", capacity {:.1f}/min", s.capacity_per_min);
  if (s.retry_after) d += " with Retry-After";
  if (s.spread) d += ", spread intervals";
  if (s.bad_package) {
    // The size is shifted down to whole MiB, so any remainder under 1 MiB is dropped from the
    // text.
    d += fmt::format(", a {} MiB agent package failing {:g}..{:g} h ({})", s.package_bytes >> 20,
                     static_cast<double>(s.bad_package->from) / kHour,
                     static_cast<double>(s.bad_package->to) / kHour,
                     s.hold_failing ? "held after 3 failures" : "tried at every poll");
    // Only reachable when a bad package is set, so this clause always follows the package clause.
    if (s.package_cannot_start) d += ", its agent cannot start";
  }
  return d;
}

// Gives one of three texts: "n/a" when settles is false, "never" when settled is false, else the
// settle time in whole minutes. settle_time is dereferenced only after settled is checked, so it
// must hold a value whenever settled is true.
std::string SettleText(const Result& r) {
  if (!r.settles) return "n/a";
  if (!r.settled) return "never";
  return fmt::format("{:.0f} min", static_cast<double>(*r.settle_time) / kMinute);
}

// Writes a header row and then one row per bucket, using the bucket index as the first column in
// `unit`. Plot scripts skip the header with "every ::1" and read package bytes from the fifth
// column.
bool WriteCSV(const std::string& path, const std::vector<Counts>& counts, const char* unit,
              std::string& error) {
  // An existing file of the same name is overwritten.
  std::ofstream f(path, std::ios::trunc);
  f << unit << ",requests,failed,rejected,package_bytes,bounces\n";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    f << i << ',' << counts[i].requests << ',' << counts[i].failed << ',' << counts[i].rejected
      << ',' << counts[i].bytes << ',' << counts[i].bounces << '\n';
  }
  f.close();
  // Checking the stream after close catches a failed open and failed writes in one test; `error`
  // is set only on failure.
  if (!f) {
    error = fmt::format("cannot write {}", path);
    return false;
  }
  return true;
}

}  // namespace

// Returns the report text: "FIGURE name.key value" lines for single figures, pipe-separated ROW
// and BYTES lines for tables, and one INVARIANT line per outcome. Ratios divide by
// steady_per_minute, so a peak of 1200 against a steady 400 prints 3.00.
std::string Summary(const Result& r) {
  const std::string& n = r.scenario.name;
  std::string out = fmt::format("scenario {}: {}\n", n, Describe(r.scenario));
  // Every figure key is prefixed with the scenario name, for example "FIGURE burst.peak_per_minute
  // 1200".
  auto figure = [&](const char* name, const std::string& value) {
    out += fmt::format("FIGURE {}.{} {}\n", n, name, value);
  };
  figure("peak_per_minute", fmt::format("{}", r.peak_per_minute));
  figure("mean_per_minute", fmt::format("{:.1f}", r.mean_per_minute));
  figure("steady_per_minute", fmt::format("{:.1f}", r.steady_per_minute));
  figure("peak_over_steady", fmt::format("{:.2f}", r.peak_per_minute / r.steady_per_minute));
  figure("last_interval_peak_per_minute", fmt::format("{}", r.late_peak_per_minute));
  figure("last_interval_peak_over_steady",
         fmt::format("{:.2f}", r.late_peak_per_minute / r.steady_per_minute));
  figure("requests_per_host_hour", fmt::format("{:.3f}", r.requests_per_host_hour));
  figure("max_host_requests_5min", fmt::format("{}", r.max_host_5min));
  figure("settle_after_disturbance", SettleText(r));
  std::int64_t failed = 0;
  std::int64_t rejected = 0;
  // Failed and rejected totals are summed here from the per-minute buckets rather than read from
  // Result fields.
  for (const Counts& c : r.per_minute) {
    failed += c.failed;
    rejected += c.rejected;
  }
  figure("requests", fmt::format("{} (failed in outages {}, rejected over capacity {})", r.requests,
                                 failed, rejected));
  figure("agent_crashes", fmt::format("{}", r.crashes));
  // Package figures and the BYTES row appear only for scenarios with a bad package.
  if (r.scenario.bad_package) {
    std::int64_t peak_bytes = 0;
    // The peak is the largest single minute of package bytes, not an average.
    for (const Counts& c : r.per_minute) peak_bytes = std::max(peak_bytes, c.bytes);
    figure("package_bytes",
           fmt::format("{} ({:.2f} TB)", r.bytes, static_cast<double>(r.bytes) / 1e12));
    figure("package_peak_bytes_per_minute",
           fmt::format("{} ({:.1f} GB)", peak_bytes, static_cast<double>(peak_bytes) / 1e9));
    figure("agent_bounces", fmt::format("{}", r.bounces));
    out += fmt::format("BYTES | {} | {:.2f} TB | {:.1f} GB | {} |\n", n,
                       static_cast<double>(r.bytes) / 1e12, static_cast<double>(peak_bytes) / 1e9,
                       r.bounces);
  }
  figure("wall_s", fmt::format("{:.2f}", r.wall_s));
  // Table row carrying the headline figures in a fixed column order; the mean is rounded to whole
  // requests and the two ratios carry an "x" suffix.
  out += fmt::format("ROW | {} | {} | {:.0f} | {:.1f}x | {:.1f}x | {:.2f} | {} | {} |\n", n,
                     r.peak_per_minute, r.mean_per_minute, r.peak_per_minute / r.steady_per_minute,
                     r.late_peak_per_minute / r.steady_per_minute, r.requests_per_host_hour,
                     r.max_host_5min, SettleText(r));
  // One HOLDS line when there are no violations; otherwise one BROKEN line per violation with its
  // time in seconds.
  if (r.violations.empty()) {
    out +=
        fmt::format("INVARIANT HOLDS {}: no host polled sooner than its back-off or interval\n", n);
  } else {
    for (const Violation& v : r.violations) {
      out += fmt::format("INVARIANT BROKEN {}: host {} at {:.3f} s: {}\n", n, v.host,
                         static_cast<double>(v.at) / kSecond, v.what);
    }
  }
  return out;
}

namespace {

// Writes the gnuplot script `text` to `script`, runs gnuplot on it and removes it. Without
// gnuplot nothing is drawn: `error` says so and the outputs still count as written.
bool Draw(const std::string& script, const std::string& text, std::string& error) {
  {
    // The script goes to disk because gnuplot is run on a file path.
    std::ofstream f(script, std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
      error = fmt::format("cannot write {}", script);
      return false;
    }
  }
  auto ran = platform::RunCommand({"gnuplot", script});
  // A missing gnuplot counts as success: the script is removed and `error` carries a notice, so
  // callers should read `error` even when true is returned.
  if (!ran && ran.error().Is(base::kNotFound)) {
    std::remove(script.c_str());
    error = "gnuplot not found: no plot drawn (apt-get install gnuplot-nox)";
    return true;
  }
  // For any other failure the script is left on disk, and the message comes from the launch error
  // or the exit status.
  if (!ran || !ran->Success()) {
    error = fmt::format("gnuplot failed on {}: {}", script,
                        !ran ? ran.error().Message() : ran->ExitError().Message());
    return false;
  }
  std::remove(script.c_str());
  return true;
}

}  // namespace

// Writes dir/name.csv, dir/name.per_second.csv when per-second counts exist, and a gnuplot script
// that draws dir/name.png from the per-minute CSV. It stops at the first failure, leaving `error`
// set.
bool WriteOutputs(const Result& r, const std::string& dir, std::string& error) {
  // Every output name derives from this base, so dir should not end in a slash if doubled slashes
  // matter.
  const std::string base = dir + "/" + r.scenario.name;
  // The names go into gnuplot's script between single quotes.
  if (base.find('\'') != std::string::npos) {
    error = fmt::format("an output path with a single quote is not supported: {}", base);
    return false;
  }
  if (!WriteCSV(base + ".csv", r.per_minute, "minute", error)) return false;
  if (!r.per_second.empty() && !WriteCSV(base + ".per_second.csv", r.per_second, "second", error)) {
    return false;
  }
  // The x value is minute index / 60 in hours, the red line sums failed and rejected (columns 3
  // and 4), and the dashed line is the constant steady rate. "noenhanced" keeps underscores in the
  // title literal.
  std::ostringstream f;
  f << "set terminal pngcairo size 960,420 font ',10'\n"
    << "set output '" << base << ".png'\n"
    << "set datafile separator ','\n"
    << "set title '" << r.scenario.name << ": " << Describe(r.scenario) << "' noenhanced\n"
    << "set xlabel 'hours'\nset ylabel 'requests per minute'\n"
    << "set key top right\nset grid ytics\nset yrange [0:*]\n"
    << fmt::format(
           "plot '{}.csv' every ::1 using ($1/60):2 with lines lw 1 lc rgb '#1f5fa8' "
           "title 'configuration requests', "
           "'' every ::1 using ($1/60):($3+$4) with lines lw 1 lc rgb '#c03020' "
           "title 'failed or rejected', "
           "{:.2f} with lines dt 2 lc rgb '#444444' title 'one poll per host per "
           "interval'\n",
           base, r.steady_per_minute);
  // Draw's result and error become the caller's.
  return Draw(base + ".gp", f.str(), error);
}

// Overlays package GB per minute from the held and unheld scenarios' per-minute CSVs, so
// WriteOutputs must already have written both into `dir`. The title takes its host count from
// `held` only.
bool WriteBytesComparison(const Result& held, const Result& unheld, const std::string& dir,
                          const std::string& name, std::string& error) {
  const std::string base = dir + "/" + name;
  const std::string a = dir + "/" + held.scenario.name;
  const std::string b = dir + "/" + unheld.scenario.name;
  // All three paths are checked because each is placed inside single quotes in the script.
  for (const std::string* path : {&base, &a, &b}) {
    if (path->find('\'') != std::string::npos) {
      error = fmt::format("an output path with a single quote is not supported: {}", *path);
      return false;
    }
  }
  std::ostringstream f;
  f << "set terminal pngcairo size 960,420 font ',10'\n"
    << "set output '" << base << ".png'\n"
    << "set datafile separator ','\n"
    << "set title '" << name << ": " << held.scenario.hosts
    << " hosts, a failing agent package, held after 3 failures or tried at every poll' "
       "noenhanced\n"
    << "set xlabel 'hours'\nset ylabel 'package GB per minute'\n"
    << "set key top right\nset grid ytics\nset yrange [0:*]\n"
    << fmt::format(
           "plot '{}.csv' every ::1 using ($1/60):($5/1e9) with lines lw 1 lc rgb '#c03020' "
           "title 'tried at every poll ({:.1f} TB)', "
           "'{}.csv' every ::1 using ($1/60):($5/1e9) with lines lw 1 lc rgb '#1f5fa8' "
           "title 'held ({:.1f} TB)'\n",
           b, static_cast<double>(unheld.bytes) / 1e12, a, static_cast<double>(held.bytes) / 1e12);
  return Draw(base + ".gp", f.str(), error);
}

}  // namespace tavik::fleet
