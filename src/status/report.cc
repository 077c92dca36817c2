/*
 * Renders a gathered Report in two ways. RenderText builds aligned lines through Lines: one
 * labelled line per section, then continuation lines, with times shown in local time together with
 * their distance from report.now. RenderJSON writes the same facts as one object, with times in
 * UTC and absent parts as null. Both read only the Report and its status document, and they follow
 * the same rules, such as an instruction counting as held only while its next try is after now.
 */
#include "status/report.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/format.h"

namespace tavik::status {

namespace {

using nlohmann::ordered_json;

// "2024-05-01 12:00:01 CEST" in the local time zone.
std::string LocalTime(base::SysTime t) {
  // to_time_t drops the sub-second part; localtime_r is the reentrant form and fills in the zone
  // abbreviation that %Z prints.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, which yields an empty string.
  std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

// "in 4m12s" / "3m0s ago", to the whole second (a moment just past is "0s ago"). Two moments
// further apart than a nanosecond count holds (about 292 years) are told apart in years.
std::string Relative(base::SysTime t, base::SysTime now) {
  int64_t ns = 0;
  // Subtracting the raw nanosecond counts overflows when the moments are roughly 292 or more years
  // apart; then only the difference of their calendar years is given, e.g. t in 2262 and now in
  // 1700 reads "in about 562 years".
  if (__builtin_sub_overflow(t.time_since_epoch().count(), now.time_since_epoch().count(), &ns)) {
    auto years = [](base::SysTime x) {
      return int(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(x)).year());
    };
    int apart = std::abs(years(t) - years(now));
    return t > now ? fmt::format("in about {} years", apart)
                   : fmt::format("about {} years ago", apart);
  }
  // duration_cast truncates toward zero: 1.9 s ahead becomes 1 s, and 0.5 s in the past becomes 0
  // s, which is not after now and so reads "0s ago".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(base::Duration(ns));
  if (t > now) return "in " + base::FormatDuration(secs);
  // secs is zero or negative on this path, so it is negated before formatting.
  return base::FormatDuration(-secs) + " ago";
}

// Example: "2024-05-01 12:00:01 CEST (in 4m12s)".
std::string When(base::SysTime t, base::SysTime now) {
  return fmt::format("{} ({})", LocalTime(t), Relative(t, now));
}

// Returns the fallback when s is empty, so empty fields read as words such as "none".
std::string Or(const std::string& s, std::string_view fallback) {
  return s.empty() ? std::string(fallback) : s;
}

// Builds the text report with labels padded to 14 columns including the colon, so the values line
// up; Add("Agent", "ID 7") gives "Agent:", eight spaces, then "ID 7".
class Lines {
 public:
  // A labelled first line.
  void Add(std::string_view label, const std::string& text) {
    out_ += fmt::format("{:<14}{}\n", std::string(label) + ":", text);
  }
  // A continuation line under the previous label.
  void More(const std::string& text) { out_ += fmt::format("{:<14}{}\n", "", text); }
  // Moves the text out and leaves out_ valid but unspecified, so it is called once, at the end.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string ServiceText(const Report& r) {
  std::string text = r.service_state;
  // The PID is shown only for a running service with a known PID, e.g. "running (PID 1234)
  // [linux-systemd]".
  if (r.service_state == "running" && r.service_pid > 0) text += fmt::format(" (PID {})", r.service_pid);
  if (!r.service_error.empty()) text += ": " + r.service_error;
  if (!r.service_manager.empty()) text += " [" + r.service_manager + "]";
  return text;
}

}  // namespace

std::string RenderText(const Report& r) {
  Lines l;
  l.Add("Supervisor", r.version);
  if (!r.package_signatures.empty()) l.Add("Signatures", "packages " + r.package_signatures);
  l.Add("Service", ServiceText(r));
  // With no link target the line reads "none"; a target whose version is unknown reads "no version
  // (<target>)".
  l.Add("Link", r.link_target.empty()
                    ? std::string("none")
                    : fmt::format("{} ({})", Or(r.link_version, "no version"), r.link_target));

  // The proxy.
  if (r.proxy) {
    l.Add("Proxy", "API " + r.proxy->api.text);
    l.More("downloads " + r.proxy->download.text);
    std::vector<std::string> vars;
    for (const auto& [name, value] : r.proxy->variables) vars.push_back(name + "=" + value);
    // A positive pid means the variables were read from the running process; otherwise they come
    // from the installed definition, which is named by its kind ("unit" or "job").
    const std::string from = r.proxy->pid > 0
                                 ? fmt::format("the running service (PID {})", r.proxy->pid)
                                 : "the " + r.proxy->definition;
    // Without variables the line reads, for example, "the running service (PID 5) has no proxy
    // variable" or "the unit sets no proxy variable".
    l.More(vars.empty() ? fmt::format("{} {} no proxy variable", from,
                                      r.proxy->pid > 0 ? "has" : "sets")
                        : fmt::format("from {}: {}", from, fmt::join(vars, ", ")));
  } else {
    l.Add("Proxy", r.proxy_error.empty() ? "unknown: the service is not installed"
                                         : "unknown: " + r.proxy_error);
  }

  // Registration.
  if (!r.state_error.empty()) {
    // The remaining registration fields are not shown when the state file could not be read.
    l.Add("Registration", "state file unreadable: " + r.state_error);
  } else {
    l.Add("Registration", fmt::format("supervisor ID {}, environment {}",
                                      Or(r.supervisor_id, "none (not registered)"),
                                      Or(r.environment, "production (default)")));
    if (!r.mac_address.empty()) l.More("MAC address " + r.mac_address);
    if (!r.deployment_key_masked.empty()) l.More("deployment key " + r.deployment_key_masked);
  }

  // The last poll.
  const StatusDocument* doc = r.document ? &*r.document : nullptr;
  // doc is null when the status document could not be read, and every later section checks it
  // before use.
  if (doc != nullptr && doc->poll) {
    const PollRecord& p = *doc->poll;
    l.Add("Last poll", fmt::format("{}, reason {}: {}", When(p.time, r.now), p.reason,
                                   p.ok ? std::string("ok") : "error: " + p.error));
    l.More(fmt::format("interval {}, next poll due {}",
                       base::FormatDuration(std::chrono::seconds(p.interval_seconds)),
                       When(p.next_due, r.now)));
  } else {
    l.Add("Last poll", "none recorded");
  }

  // The agent.
  if (!r.has_agent) {
    l.Add("Agent", "not configured");
  } else {
    // Whether an agent is configured comes from the state file, but its process lines come from
    // the status document, so an agent can be configured while no process has been recorded.
    std::string line = fmt::format("ID {}", Or(r.agent_id, "none"));
    if (!r.agent_key_masked.empty()) line += ", key " + r.agent_key_masked;
    l.Add("Agent", line);
    l.More(fmt::format("installed {}, instructed {} (action {})",
                       Or(r.agent_installed_version, "none"),
                       Or(r.agent_instructed_version, "none"), Or(r.agent_action, "none")));
    if (doc != nullptr && doc->agent) {
      const AgentRecord& a = *doc->agent;
      std::string process = fmt::format("process: {} {}", Or(a.version, "-"), Or(a.state, "-"));
      if (a.pid > 0) process += fmt::format(", PID {}", a.pid);
      l.More(process);
      l.More(fmt::format("crashes in the current window: {}", a.crashes.size()));
      if (a.last_exit) {
        // last_exit_intentional selects the wording " (stopped)" over " (crash)".
        l.More(fmt::format("last exit: {} at {}{}", a.last_exit->Describe(),
                           When(a.last_exit->time, r.now),
                           a.last_exit_intentional ? " (stopped)" : " (crash)"));
      }
      if (a.crash_loop_since) {
        l.More("in a crash loop since " + When(*a.crash_loop_since, r.now));
      }
    } else {
      l.More("process: none recorded");
    }
    // An unreadable incident shows only its error and file, because its other members are not
    // meant to be shown.
    if (r.latest_incident && !r.latest_incident->error.empty()) {
      l.More("latest incident: unreadable: " + r.latest_incident->error);
      l.More("  " + r.latest_incident->file);
    } else if (r.latest_incident) {
      const Incident& i = *r.latest_incident;
      std::vector<std::string> exits;
      for (const auto& c : i.crashes) exits.push_back(c.Describe());
      l.More(fmt::format("latest incident: crash loop of {} at {}, {} crashes ({})",
                         Or(i.agent_version, "unknown version"), When(i.time, r.now),
                         i.crashes.size(), fmt::join(exits, ", ")));
      l.More("  " + i.file);
    }
  }

  l.Add("Browser", r.has_browser ? Or(r.browser_version, "unknown version") : "not configured");

  // Failing instructions: held, or counted on their way to a hold.
  for (std::size_t i = 0; i < r.held_instructions.size(); ++i) {
    // The first instruction gets the "Held" label and the rest continue under it, each followed by
    // its own last-error line.
    const Report::HeldInstruction& h = r.held_instructions[i];
    std::string line = fmt::format("{} {}: {} failed tries in a row", h.application,
                                   h.instruction, h.failures);
    // Three cases: a next try after now is an active hold; one at or before now means the hold is
    // over and the instruction is tried at the next poll; none means failures are being counted
    // but no hold has been set yet.
    if (h.next_try && *h.next_try > r.now) {
      line += ", held until " + When(*h.next_try, r.now);
    } else if (h.next_try) {
      line += ", hold over: tried at the next poll";
    } else {
      line += ", not held";
    }
    if (i == 0) {
      l.Add("Held", line);
    } else {
      l.More(line);
    }
    l.More("  last error: " + Or(h.last_error, "none recorded"));
  }

  // Self-upgrade.
  if (doc != nullptr && doc->upgrade.last_attempt) {
    // Example: "last attempt 1.7.0 (from 1.6.6) at <when>: <outcome>", with ": <error>" appended
    // when one was recorded.
    const UpgradeAttempt& u = *doc->upgrade.last_attempt;
    std::string line = fmt::format("last attempt {} (from {}) at {}: {}", u.version,
                                   Or(u.from_version, "unknown"), When(u.time, r.now), u.outcome);
    if (!u.error.empty()) line += ": " + u.error;
    l.Add("Self-upgrade", line);
  } else {
    l.Add("Self-upgrade", "no attempt recorded");
  }
  if (doc != nullptr) {
    // failed_counts is a std::map, so the versions are listed in string order.
    for (const auto& [version, count] : doc->upgrade.failed_counts) {
      l.More(fmt::format("failed take-overs of {}: {}", version, count));
    }
  }
  for (const auto& [version, at] : r.skipped_versions) {
    // A skip moment outside what a SysTime holds cannot be shown as a time, so the line names only
    // the year range.
    if (!at) {
      l.More(fmt::format("skipped {} at a time outside the years {} to {}", version, kFirstYear,
                         kLastYear));
      continue;
    }
    // A version skipped at 10:00 stays skipped until 10:00 the next day; from then on it is shown
    // as expired.
    base::SysTime until = *at + kSkipDuration;
    l.More(until > r.now ? fmt::format("skipped {} until {}", version, When(until, r.now))
                         : fmt::format("skipped {} (expired {})", version, When(until, r.now)));
  }

  if (doc != nullptr) {
    l.Add("Status file", fmt::format("written {} by PID {} (version {})",
                                     When(doc->written_at, r.now), doc->pid, doc->version));
  } else {
    l.Add("Status file", r.document_error.empty() ? "none" : r.document_error);
  }
  return l.Take();
}

// Each top-level key is present even when its part is absent, holding null, so scripts can test
// for null; the exceptions are package_signatures and the error keys, which appear only when set.
ordered_json RenderJSON(const Report& r) {
  ordered_json j;
  j["version"] = r.version;
  if (!r.package_signatures.empty()) j["package_signatures"] = r.package_signatures;
  ordered_json service;
  service["state"] = r.service_state;
  // pid and manager are written even when they are zero or empty.
  service["pid"] = r.service_pid;
  service["manager"] = r.service_manager;
  if (!r.service_error.empty()) service["error"] = r.service_error;
  j["service"] = std::move(service);
  j["link"] = r.link_target.empty()
                  ? ordered_json(nullptr)
                  : ordered_json{{"version", r.link_version}, {"target", r.link_target}};

  if (r.proxy) {
    ordered_json proxy;
    proxy["definition"] = r.proxy->definition;
    // "process": the running service's own environment; "definition": the installed one's.
    proxy["source"] = r.proxy->pid > 0 ? "process" : "definition";
    if (r.proxy->pid > 0) proxy["pid"] = r.proxy->pid;
    ordered_json vars = ordered_json::object();
    for (const auto& [name, value] : r.proxy->variables) vars[name] = value;
    proxy["variables"] = std::move(vars);
    // Both routes share one shape: proxy is null for a direct route, and route carries the same
    // wording as the text report.
    for (const auto& [key, route] :
         {std::pair{"api", &r.proxy->api}, std::pair{"download", &r.proxy->download}}) {
      proxy[key] = {
          {"url", route->url},
          {"proxy", route->proxy.empty() ? ordered_json(nullptr) : ordered_json(route->proxy)},
          {"route", route->text}};
    }
    j["proxy"] = std::move(proxy);
  } else {
    j["proxy"] = nullptr;
    if (!r.proxy_error.empty()) j["proxy_error"] = r.proxy_error;
  }

  ordered_json registration;
  if (!r.state_error.empty()) registration["error"] = r.state_error;
  registration["supervisor_id"] = r.supervisor_id;
  registration["environment"] = r.environment;
  registration["mac_address"] = r.mac_address;
  registration["deployment_key"] = r.deployment_key_masked;
  j["registration"] = std::move(registration);

  if (r.has_agent) {
    ordered_json agent;
    agent["id"] = r.agent_id;
    agent["secret_key"] = r.agent_key_masked;
    agent["installed_version"] = r.agent_installed_version;
    agent["instructed_version"] = r.agent_instructed_version;
    agent["action"] = r.agent_action;
    // latest_incident takes one of three forms: only file and error for an unreadable record, the
    // full record for a readable one, or null when there is none.
    if (r.latest_incident && !r.latest_incident->error.empty()) {
      agent["latest_incident"] = {{"file", r.latest_incident->file},
                                  {"error", r.latest_incident->error}};
    } else if (r.latest_incident) {
      ordered_json incident = ToJSON(*r.latest_incident);
      // file is added here because ToJSON(Incident) does not write it.
      incident["file"] = r.latest_incident->file;
      agent["latest_incident"] = std::move(incident);
    } else {
      agent["latest_incident"] = nullptr;
    }
    j["agent"] = std::move(agent);
  } else {
    j["agent"] = nullptr;
  }
  j["browser"] = r.has_browser ? ordered_json{{"version", r.browser_version}} : ordered_json(nullptr);

  ordered_json skipped = ordered_json::array();
  for (const auto& [version, at] : r.skipped_versions) {
    // skipped_at and until are both null when the skip moment could not be held as a SysTime;
    // otherwise until is skipped_at plus kSkipDuration.
    skipped.push_back(
        {{"version", version},
         {"skipped_at", at ? ordered_json(FormatTime(*at)) : ordered_json(nullptr)},
         {"until", at ? ordered_json(FormatTime(*at + kSkipDuration)) : ordered_json(nullptr)}});
  }
  j["skipped_versions"] = std::move(skipped);

  ordered_json held = ordered_json::array();
  for (const Report::HeldInstruction& h : r.held_instructions) {
    // "held" follows the same rule as the text report: it is true only when a next try exists and
    // is after now.
    held.push_back({{"application", h.application},
                    {"instruction", h.instruction},
                    {"failures", h.failures},
                    {"last_error", h.last_error},
                    {"held", h.next_try.has_value() && *h.next_try > r.now},
                    {"next_try", h.next_try ? ordered_json(FormatTime(*h.next_try))
                                            : ordered_json(nullptr)}});
  }
  j["held_instructions"] = std::move(held);

  if (r.document) {
    j["status_document"] = ToJSON(*r.document);
  } else {
    j["status_document"] = nullptr;
    if (!r.document_error.empty()) j["status_document_error"] = r.document_error;
  }
  return j;
}

}  // namespace tavik::status
