// Response records of the backend API and their decoding. Decoding follows one rule for every
// record: members it does not know are ignored, absent (or null) members keep their defaults, and
// a member of the wrong JSON type fails the whole decoding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::api::res {

// One instruction for an application (or, under "supervisor", for the supervisor itself).
struct AppConfig {
  std::string Action;                          // "action_type": install, uninstall, stop or empty
  std::string Version;                         // "version"
  std::string Checksum;                        // "checksum": SHA-256, hexadecimal
  bool ForceInstall = false;                   // "force_install"
  std::map<std::string, std::string> EnvVars;  // "env_vars"

  bool operator==(const AppConfig&) const = default;
};

// The configuration response. An application entry whose value is null carries no instruction
// and is left out of `Apps`.
struct POSTSupervisorConfig {
  std::map<std::string, AppConfig> Apps;  // "applications"
  int64_t NextRequestInterval = 0;        // "next_request_interval_sec", seconds
  bool ExportLogs = false;                // "export_logs"
  int64_t SupervisorID = 0;               // "supervisor_id"
};

// The registration response.
struct Supervisor {
  int64_t ID = 0;              // "id"
  std::string Status;          // "status"
  std::string Version;         // "version"
  bool PinnedVersion = false;  // "pinned_version"
  std::string Created;         // "created"
  std::string Modified;        // "modified"
};

[[nodiscard]] base::Result<POSTSupervisorConfig> DecodeSupervisorConfig(std::string_view body);
[[nodiscard]] base::Result<AppConfig> DecodeAppConfig(std::string_view body);
[[nodiscard]] base::Result<Supervisor> DecodeSupervisor(std::string_view body);

}  // namespace tavik::api::res
