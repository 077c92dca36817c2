// Log upload to the backend and removal of old versions' log files.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "api/endpoints.h"
#include "api/request_headers.h"
#include "api/send_request.h"
#include "apps/agent/agent.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "utils/clean_path.h"
#include "utils/log_files.h"

namespace tavik::supervisor {

namespace {

// Glob for the files, in the home's log folder, that recent lines are read from.
constexpr const char* kLogFilePattern = "tavik-supervisor-*.log";
// The line count handed to ReadRecentLogs for one upload.
constexpr int kUploadLines = 200;

// RFC 3339 in UTC with whole seconds: 2006-01-02T15:04:05Z.
std::string UTCTimestamp(base::SysTime t) {
  // Sub-second parts are dropped before conversion, so the stamp shows whole seconds only.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // Room for the 20 characters of a four-digit-year stamp plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Reads recent lines and builds a JSON body with agent context. It POSTs the body to the
// supervisor's log path, and either 200 or 201 counts as success.
base::Status Supervisor::UploadLogs(std::stop_token ctx, const std::string& reason) {
  auto& log = SupervisorLog();
  log.Info("Uploading logs to API (reason: {})", reason);
  auto lines = utils::ReadRecentLogs(Home().Logs(), kLogFilePattern, kUploadLines);
  if (!lines) return base::Fail(base::Wrap("failed to read logs", lines.error()));
  log.Info("Read {} log lines for upload", lines->size());

  std::map<std::string, std::string> context;
  // Counts every app that State holds, whatever its kind.
  context["agent_count"] = std::to_string(State->GetApps().size());
  // agent_state is added only when the app named "agent" really is an Agent. agent_version is
  // added for any app under that name.
  if (auto agent = State->GetAppByName("agent")) {
    if (auto* a = dynamic_cast<apps::agent::Agent*>(agent.get())) {
      context["agent_state"] = std::string(apps::state::String(a->State()));
    }
    context["agent_version"] = agent->GetVersion();
  }
  context["os"] = State->Env();
  context["version"] = Version();

  std::string body;
  try {
    nlohmann::ordered_json j;
    j["supervisor_id"] = State->SupervisorID();
    j["timestamp"] = UTCTimestamp(Clock().Now());
    j["reason"] = reason;
    // No lines are sent as JSON null rather than as an empty array.
    j["log_lines"] =
        lines->empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*lines);
    // A std::map serialises as an object with its keys in sorted order.
    j["context"] = context;
    // A line cut in the middle of a character is sent with a replacement character.
    body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Wrap("failed to marshal log request", base::Error(e.what())));
  }

  auto headers = api::CreateReqHeaders(log, api::kSupervisorVersionHeader, Version(), Clock());
  if (!headers) {
    return base::Fail(base::Wrap("failed to create request headers", headers.error()));
  }
  auto resp = api::SendRequest(HTTP(), ctx, State->Env(), "POST",
                               api::LogUploadPath(State->SupervisorID()), body, *headers);
  if (!resp) return base::Fail(base::Wrap("failed to send logs to API", resp.error()));
  if (resp->status_code != 200 && resp->status_code != 201) {
    return base::Fail(base::Errorf("API returned non-OK status: {}", resp->status_code));
  }
  log.Info("Successfully uploaded logs to API");
  return {};
}

// Removes every entry in the logs folder whose name contains neither "tavik-supervisor-<current>"
// nor "tavik-supervisor-<previous>", including files of other kinds.
void Supervisor::CleanLogs(const std::string& previous_version) {
  auto& log = SupervisorLog();
  log.Info("Cleaning logs for versions prior '{}'", Version());
  const settings::HomeLayout& home = Home();
  std::string dir = home.Logs();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    log.Error("Failed to read directory ('{}') entries. Error: open {}: {}", dir, dir,
              base::ErrnoText(errno));
    return;
  }
  // Names are gathered before any removal, so the directory is not changed while readdir walks it.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);

  const std::string current = "tavik-supervisor-" + Version();
  // An empty previous_version leaves just "tavik-supervisor-", which matches every supervisor log,
  // so none of those is removed.
  const std::string previous = "tavik-supervisor-" + previous_version;
  for (const auto& name : names) {
    if (name.find(current) != std::string::npos || name.find(previous) != std::string::npos) {
      continue;
    }
    std::string path = utils::JoinPath(dir, name);
    // remove() takes files and empty directories alike; a directory with content stays.
    if (std::remove(path.c_str()) != 0) {
      // A failed removal is logged and the loop goes on with the next name.
      log.Error("Failed to remove file '{}'. Error: remove {}: {}", name, path,
                base::ErrnoText(errno));
    }
  }
}

}  // namespace tavik::supervisor
