// The backend API's endpoints (paths after the API base URL, see BaseURL) and the download
// server's paths (after its base URL). Identifiers are put into paths as they are, without
// escaping.
#pragma once

#include <string>
#include <string_view>

namespace tavik::api {

// ---- Backend API ----------------------------------------------------------------------------

// Registration: POST, signed; 200 or 201 with a numeric "id", 409 when already registered.
inline constexpr std::string_view kRegisterPath = "/agent/supervisor/";
// Configuration exchange: POST, signed; 200 with the configuration response.
inline constexpr std::string_view kConfigPath = "/agent/supervisor/config/";
// Agent key withdrawal: DELETE, with the key in the header kAgentKeyHeader; 200.
inline constexpr std::string_view kAgentKeyPath = "/agent/key/";
inline constexpr std::string_view kAgentKeyHeader = "TAVIK_AGENT_KEY";
// Enrolment by deployment key: POST, unsigned; 201 with a numeric "agent_id" and "name".
inline constexpr std::string_view kDeployPath = "/agent/deploy/";

// Status report: PATCH, signed; 200. "/agent/supervisor/{id}/".
[[nodiscard]] std::string StatusPath(std::string_view supervisor_id);
// Log upload: POST, signed; 200 or 201. "/agent/supervisor/{id}/logs/".
[[nodiscard]] std::string LogUploadPath(std::string_view supervisor_id);
// Association of the agent: POST, signed with the agent's headers; 200.
// "/agent/supervisor/{id}/associate-to-agent/".
[[nodiscard]] std::string AssociatePath(std::string_view supervisor_id);
// Agent key request: GET, unsigned; 200 with the key as a JSON string.
// "/agent/install/{agent}/key/".
[[nodiscard]] std::string AgentKeyRequestPath(std::string_view agent_id);

// ---- Download server ------------------------------------------------------------------------

inline constexpr std::string_view kAgentPackageExtension = ".zip";
// The browser archive for Windows.
inline constexpr std::string_view kChromeWindowsArchivePath = "/chrome/chrome-windows-143.0.zip";
inline constexpr std::string_view kChromeWindowsArchiveName = "chrome-windows-143.0.zip";

// "/agentv2/{env}/{os}/tavik-software-agentv2-{version}-{os}-{arch}.zip"; an empty `env` leaves
// an empty segment ("/agentv2//darwin/...").
[[nodiscard]] std::string AgentPackagePath(std::string_view env, std::string_view os,
                                           std::string_view version, std::string_view arch);
// "/supervisor/{env}/{os}/{installer}".
[[nodiscard]] std::string SupervisorInstallerPath(std::string_view env, std::string_view os,
                                                  std::string_view installer_name);

}  // namespace tavik::api
