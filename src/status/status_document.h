// The service's status document, {home}/status.json: what the running service knows beyond the
// state file (the last poll, the agent's process and its exits, the self-upgrade attempts), for the
// operator's `-status` command, scripts, and the service manager's one-line status. Written only
// by the service that holds the single-instance lock; never holds a key, a token or an
// environment variable's value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::status {

// The layout of the document; a reader refuses a newer one.
inline constexpr int kFormatVersion = 1;

// How a process ended.
struct ExitInfo {
  base::SysTime time;
  int exit_code = -1;  // 0..255 when the process exited; -1 when a signal ended it or unknown
  int signal = 0;      // the signal that ended it; 0 when none

  // "exit code 1", "signal 9 (KILL)" or "unknown".
  [[nodiscard]] std::string Describe() const;
  friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
};

// The last configuration request and what followed it.
struct PollRecord {
  base::SysTime time;       // when the cycle started
  std::string reason;       // "starting", "interval", "external_trigger"
  bool ok = true;           // the cycle ended without a failure step
  std::string error;        // the failure, when not ok (secrets masked)
  int64_t interval_seconds = 0;  // the wait until the next poll
  base::SysTime next_due;
  friend bool operator==(const PollRecord&, const PollRecord&) = default;
};

// The agent's process as the supervisor last saw it.
struct AgentRecord {
  std::string version;  // the installed version the process was started from
  std::string state;    // "Idle", "Running", "Stopped", "Error"
  int pid = 0;          // 0 when no process runs
  // The crashes of the current series (each less than the crash window after the one before),
  // oldest first.
  std::vector<ExitInfo> crashes;
  std::optional<ExitInfo> last_exit;
  bool last_exit_intentional = false;  // ended by a stop, not a crash
  std::optional<base::SysTime> crash_loop_since;
  friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};

// Outcomes of a self-upgrade attempt.
inline constexpr std::string_view kUpgradeInProgress = "in_progress";
inline constexpr std::string_view kUpgradeConfirmed = "confirmed";
inline constexpr std::string_view kUpgradeRolledBack = "rolled_back";
inline constexpr std::string_view kUpgradeFailed = "failed";

struct UpgradeAttempt {
  std::string version;
  std::string from_version;
  base::SysTime time;      // when the attempt started
  std::string outcome;     // one of the kUpgrade* words
  std::string error;       // for "failed" and "rolled_back"
  friend bool operator==(const UpgradeAttempt&, const UpgradeAttempt&) = default;
};

struct UpgradeRecord {
  std::optional<UpgradeAttempt> last_attempt;
  // Unconfirmed take-overs by version since the service started.
  std::map<std::string, int> failed_counts;
  friend bool operator==(const UpgradeRecord&, const UpgradeRecord&) = default;
};

struct StatusDocument {
  int format = kFormatVersion;
  base::SysTime written_at;
  int pid = 0;           // the service process that wrote it
  std::string version;   // that process's version
  std::optional<PollRecord> poll;
  std::optional<AgentRecord> agent;
  UpgradeRecord upgrade;
  friend bool operator==(const StatusDocument&, const StatusDocument&) = default;
};

// The years a base::SysTime (nanoseconds since 1970) holds whole: a moment outside them cannot be
// read ("outside the years 1678 to 2261").
inline constexpr int kFirstYear = 1678;
inline constexpr int kLastYear = 2261;

// A moment as RFC 3339 in UTC with milliseconds: "2024-05-01T10:20:30.123Z".
[[nodiscard]] std::string FormatTime(base::SysTime t);
// Parses what FormatTime writes (any number of fraction digits, "Z" only). Fails on any other
// form and on a moment outside the years kFirstYear to kLastYear.
[[nodiscard]] base::Result<base::SysTime> ParseTime(std::string_view text);
// The moment `seconds` and `nanos` after 1970-01-01T00:00:00Z; fails outside the years kFirstYear
// to kLastYear.
[[nodiscard]] base::Result<base::SysTime> TimeFromUnix(int64_t seconds, int64_t nanos);

// The document as written to status.json, members in a fixed order; absent parts are left out.
[[nodiscard]] nlohmann::ordered_json ToJSON(const StatusDocument& doc);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ExitInfo& exit);
// Reads a document. Fails with "invalid status document: <why>" for text that is not such a
// document, has a newer format, or holds a time (or an interval) that cannot be read.
[[nodiscard]] base::Result<StatusDocument> ParseStatusDocument(std::string_view text);

// The one-line summary a service manager shows ("Polled 12:00:01Z ok, next 12:05:01Z; agent 1.0.0
// Running (PID 42)"), in UTC, at most 200 characters, without line breaks.
[[nodiscard]] std::string RenderStatusLine(const StatusDocument& doc);

}  // namespace tavik::status
