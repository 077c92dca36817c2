// Incident records: one small JSON file per crash loop of the agent, kept in the "incidents"
// folder of the agent's folder, the newest ten only. A record names the crashes of the window
// (exit code or signal and time), the agent's version and the names of its environment
// variables; it never holds a value of the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "status/status_document.h"

namespace tavik::status {

// The folder inside the agent's folder, and how many records it keeps.
inline constexpr std::string_view kIncidentsDirName = "incidents";
inline constexpr std::size_t kIncidentsKept = 10;

struct Incident {
  std::string kind = "crash_loop";
  base::SysTime time;
  std::string agent_version;
  std::string supervisor_version;
  int64_t crash_window_seconds = 0;
  std::vector<ExitInfo> crashes;           // oldest first
  std::vector<std::string> environment;    // names only, sorted
  std::string file;                        // where it was read from (not written)
  // Why the record read from `file` could not be read whole ("" when it was; not written). The
  // other members are then not to be shown.
  std::string error;
};

[[nodiscard]] nlohmann::ordered_json ToJSON(const Incident& incident);

// Writes `incident` as a new file "crash-loop-<UTC time>-<n>.json" in `dir` (created with 0700
// when missing) atomically, then removes the oldest records beyond the newest ten. Returns the
// new file's path. Errors: "error creating incidents folder <dir>: ...", the atomic write's.
[[nodiscard]] base::Result<std::string> WriteIncident(const std::string& dir,
                                                      const Incident& incident);

// The newest record in `dir`; nullopt when there is none. A record that cannot be read (not
// JSON, a member of the wrong type, a time that cannot be read) comes back with its file and
// `error` set.
[[nodiscard]] std::optional<Incident> LatestIncident(const std::string& dir);

}  // namespace tavik::status
