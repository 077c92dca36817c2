/*
 * Converts the status document and its parts to and from JSON, and condenses it into a status
 * line. FormatTime writes times in UTC with millisecond precision, and ParseTime reads them back,
 * accepting up to nine fraction digits and checking the year range through TimeFromUnix.
 * ParseStatusDocument reads leniently: missing or null members keep their defaults and sections
 * that are not objects are skipped. A member of the wrong type, an unreadable time or an
 * out-of-range interval fails the whole document. RenderStatusLine reduces a document to one line
 * of at most 200 characters.
 */
#include "status/status_document.h"

#include <string.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace tavik::status {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string SignalName(int sig) {
  // sigabbrev_np is a glibc call that gives the name without "SIG" (9 gives "KILL"); it returns
  // null for a number without a name, which becomes an empty string.
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string(abbrev) : std::string();
}

// Reading helpers: a missing member keeps the default; a member of the wrong type throws
// json::type_error, which ParseStatusDocument turns into its error.
template <typename T>
void Get(const json& j, const char* name, T* out) {
  // Skipping null lets a writer emit null for an unset member without failing the read.
  if (auto it = j.find(name); it != j.end() && !it->is_null()) *out = it->get<T>();
}

base::SysTime GetTime(const json& j, const char* name) {
  std::string text;
  Get(j, name, &text);
  // A missing, null or empty time reads as the zero SysTime, the epoch, rather than as an error.
  if (text.empty()) return {};
  auto t = ParseTime(text);
  // invalid_argument is a std::exception, so ParseStatusDocument's catch turns it into "invalid
  // status document: <name>: ...".
  if (!t) throw std::invalid_argument(fmt::format("{}: {}", name, t.error().Message()));
  return *t;
}

// The seconds of the first moment of kFirstYear and of the year after kLastYear.
constexpr int64_t kFirstSecond =
    std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(kFirstYear) / 1 / 1))
        .time_since_epoch()
        .count();
// Together with kFirstSecond this forms a half-open range: the first second of kFirstYear is
// inside it, the first second after kLastYear is not.
constexpr int64_t kEndSecond =
    std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(kLastYear + 1) / 1 / 1))
        .time_since_epoch()
        .count();

ExitInfo ExitFromJSON(const json& j) {
  ExitInfo e;
  e.time = GetTime(j, "time");
  Get(j, "exit_code", &e.exit_code);
  Get(j, "signal", &e.signal);
  return e;
}

}  // namespace

std::string ExitInfo::Describe() const {
  // A signal takes priority over an exit code: signal 9 gives "signal 9 (KILL)", exit code 3 gives
  // "exit code 3", and a negative code with no signal gives "unknown".
  if (signal > 0) {
    std::string name = SignalName(signal);
    return name.empty() ? fmt::format("signal {}", signal)
                        : fmt::format("signal {} ({})", signal, name);
  }
  if (exit_code >= 0) return fmt::format("exit code {}", exit_code);
  return "unknown";
}

std::string FormatTime(base::SysTime t) {
  // The time is cut to milliseconds, so 10:20:30.123456789 is written as 10:20:30.123Z; flooring
  // to days keeps the time of day non-negative for moments before 1970.
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(ms);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{ms - days};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

base::Result<base::SysTime> ParseTime(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
  std::string buf(text);
  // %n records how many characters the six fields used; requiring 19 enforces the fixed layout
  // "YYYY-MM-DDTHH:MM:SS", so short fields such as "2024-5-1T..." are refused.
  if (std::sscanf(buf.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                  &consumed) != 6 ||
      consumed != 19) {
    return base::Fail(base::Errorf("invalid time '{}'", text));
  }
  std::string_view rest = text.substr(19);
  int64_t nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Only the first nine digits count; any further digits are consumed and dropped.
      if (digits < 9) {
        nanos = nanos * 10 + (rest.front() - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    if (digits == 0) return base::Fail(base::Errorf("invalid time '{}'", text));
    // Scales the digits to nanoseconds: ".5" gives 5 × 10^8 = 500'000'000, and ".123" gives
    // 123'000'000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  // Only "Z" may follow, so numeric offsets are refused; ok() rejects dates such as February 30,
  // and a seconds value of 60 is accepted and rolls into the next minute.
  if (rest != "Z" || !ymd.ok() || h > 23 || mi > 59 || s > 60) {
    return base::Fail(base::Errorf("invalid time '{}'", text));
  }
  // Whole seconds first: a year the nanosecond count cannot hold is refused before it overflows.
  auto secs = std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
              std::chrono::minutes(mi) + std::chrono::seconds(s);
  auto t = TimeFromUnix(secs.time_since_epoch().count(), nanos);
  if (!t) return base::Fail(base::Errorf("invalid time '{}': {}", text, t.error()));
  return t;
}

base::Result<base::SysTime> TimeFromUnix(int64_t seconds, int64_t nanos) {
  if (seconds < kFirstSecond || seconds >= kEndSecond || nanos < 0 || nanos > 999'999'999) {
    return base::Fail(base::Errorf("outside the years {} to {}", kFirstYear, kLastYear));
  }
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

ordered_json ToJSON(const ExitInfo& e) {
  ordered_json j;
  j["time"] = FormatTime(e.time);
  // Only one of signal and exit_code is written, matching Describe's priority; signal_name is left
  // out when the number has no name.
  if (e.signal > 0) {
    j["signal"] = e.signal;
    if (auto name = SignalName(e.signal); !name.empty()) j["signal_name"] = name;
  } else {
    j["exit_code"] = e.exit_code;
  }
  return j;
}

ordered_json ToJSON(const StatusDocument& doc) {
  ordered_json j;
  j["format"] = doc.format;
  j["written_at"] = FormatTime(doc.written_at);
  j["pid"] = doc.pid;
  j["version"] = doc.version;
  if (doc.poll) {
    const PollRecord& p = *doc.poll;
    ordered_json poll;
    poll["time"] = FormatTime(p.time);
    poll["reason"] = p.reason;
    // The parser treats any result other than "error" as ok, including a missing one.
    poll["result"] = p.ok ? "ok" : "error";
    if (!p.ok) poll["error"] = p.error;
    poll["interval_seconds"] = p.interval_seconds;
    poll["next_due"] = FormatTime(p.next_due);
    j["poll"] = std::move(poll);
  }
  if (doc.agent) {
    const AgentRecord& a = *doc.agent;
    ordered_json agent;
    agent["version"] = a.version;
    agent["state"] = a.state;
    agent["pid"] = a.pid;
    agent["crashes"] = ordered_json::array();
    for (const auto& c : a.crashes) agent["crashes"].push_back(ToJSON(c));
    if (a.last_exit) {
      ordered_json last = ToJSON(*a.last_exit);
      last["intentional"] = a.last_exit_intentional;
      agent["last_exit"] = std::move(last);
    }
    if (a.crash_loop_since) agent["crash_loop_since"] = FormatTime(*a.crash_loop_since);
    j["agent"] = std::move(agent);
  }
  // upgrade is always an object that always has failed_counts, so a reader finds the key even when
  // no attempt was recorded.
  ordered_json upgrade = ordered_json::object();
  if (doc.upgrade.last_attempt) {
    const UpgradeAttempt& u = *doc.upgrade.last_attempt;
    ordered_json attempt;
    attempt["version"] = u.version;
    attempt["from_version"] = u.from_version;
    attempt["time"] = FormatTime(u.time);
    attempt["outcome"] = u.outcome;
    if (!u.error.empty()) attempt["error"] = u.error;
    upgrade["last_attempt"] = std::move(attempt);
  }
  upgrade["failed_counts"] = doc.upgrade.failed_counts;
  j["upgrade"] = std::move(upgrade);
  return j;
}

base::Result<StatusDocument> ParseStatusDocument(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(base::Errorf("invalid status document: not a JSON object"));
  }
  StatusDocument doc;
  try {
    Get(j, "format", &doc.format);
    // A document with an older or equal format is read; one without a format keeps the default
    // value.
    if (doc.format > kFormatVersion) {
      return base::Fail(
          base::Errorf("invalid status document: format {} is newer than {}", doc.format,
                       kFormatVersion));
    }
    doc.written_at = GetTime(j, "written_at");
    Get(j, "pid", &doc.pid);
    Get(j, "version", &doc.version);
    if (auto it = j.find("poll"); it != j.end() && it->is_object()) {
      PollRecord p;
      p.time = GetTime(*it, "time");
      Get(*it, "reason", &p.reason);
      std::string result;
      Get(*it, "result", &result);
      p.ok = result != "error";
      Get(*it, "error", &p.error);
      Get(*it, "interval_seconds", &p.interval_seconds);
      // Shown as a duration of nanoseconds.
      constexpr int64_t kMaxInterval =
          std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
      // The limit is the whole seconds in base::Duration::max(), about 292 years, so the interval
      // can later be turned into a nanosecond Duration, as the report does, without overflow.
      if (p.interval_seconds < 0 || p.interval_seconds > kMaxInterval) {
        throw std::invalid_argument(
            fmt::format("interval_seconds: {} is out of range", p.interval_seconds));
      }
      p.next_due = GetTime(*it, "next_due");
      doc.poll = std::move(p);
    }
    if (auto it = j.find("agent"); it != j.end() && it->is_object()) {
      AgentRecord a;
      Get(*it, "version", &a.version);
      Get(*it, "state", &a.state);
      Get(*it, "pid", &a.pid);
      // Crashes are read only from an array, and any crash with an unreadable time fails the whole
      // document.
      if (auto c = it->find("crashes"); c != it->end() && c->is_array()) {
        for (const auto& e : *c) a.crashes.push_back(ExitFromJSON(e));
      }
      if (auto l = it->find("last_exit"); l != it->end() && l->is_object()) {
        a.last_exit = ExitFromJSON(*l);
        Get(*l, "intentional", &a.last_exit_intentional);
      }
      // crash_loop_since is set only when present and not null; an empty string still sets it, to
      // the epoch.
      if (it->contains("crash_loop_since") && !(*it)["crash_loop_since"].is_null()) {
        a.crash_loop_since = GetTime(*it, "crash_loop_since");
      }
      doc.agent = std::move(a);
    }
    if (auto it = j.find("upgrade"); it != j.end() && it->is_object()) {
      if (auto l = it->find("last_attempt"); l != it->end() && l->is_object()) {
        UpgradeAttempt u;
        Get(*l, "version", &u.version);
        Get(*l, "from_version", &u.from_version);
        u.time = GetTime(*l, "time");
        Get(*l, "outcome", &u.outcome);
        Get(*l, "error", &u.error);
        doc.upgrade.last_attempt = std::move(u);
      }
      Get(*it, "failed_counts", &doc.upgrade.failed_counts);
    }
  } catch (const std::exception& e) {
    // Catches both json's type errors thrown by Get and the invalid_argument thrown by GetTime and
    // the interval check.
    return base::Fail(base::Errorf("invalid status document: {}", e.what()));
  }
  return doc;
}

std::string RenderStatusLine(const StatusDocument& doc) {
  // Takes "HH:MM:SS" from FormatTime's output, e.g. "10:20:30Z".
  auto clock = [](base::SysTime t) { return FormatTime(t).substr(11, 8) + "Z"; };
  std::string line;
  if (doc.poll) {
    const PollRecord& p = *doc.poll;
    // Example: "Polled 10:20:30Z ok, next 10:25:30Z; agent 1.2.3 running (PID 42)".
    line = fmt::format("Polled {} {}, next {}", clock(p.time), p.ok ? "ok" : "failed: " + p.error,
                       clock(p.next_due));
  } else {
    line = "Not polled yet";
  }
  if (doc.agent) {
    const AgentRecord& a = *doc.agent;
    line += fmt::format("; agent {} {}", a.version.empty() ? "-" : a.version, a.state);
    if (a.pid > 0) line += fmt::format(" (PID {})", a.pid);
    if (a.crash_loop_since) line += ", crash loop";
  }
  // Line breaks inside error texts become spaces, so the result stays on one line.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  constexpr std::size_t kMax = 200;
  // A longer line keeps its first 197 characters plus "...", exactly 200 in all.
  if (line.size() > kMax) line = line.substr(0, kMax - 3) + "...";
  return line;
}

}  // namespace tavik::status
