/*
 * Builds backend and download-server paths by putting the given identifiers into fixed templates
 * with fmt::format. Nothing is checked or escaped, so an identifier containing a slash, or an
 * empty one, changes or empties a path segment.
 */
#include "api/endpoints.h"

#include <fmt/format.h>

namespace tavik::api {

std::string StatusPath(std::string_view supervisor_id) {
  return fmt::format("/agent/supervisor/{}/", supervisor_id);
}

std::string LogUploadPath(std::string_view supervisor_id) {
  return fmt::format("/agent/supervisor/{}/logs/", supervisor_id);
}

std::string AssociatePath(std::string_view supervisor_id) {
  return fmt::format("/agent/supervisor/{}/associate-to-agent/", supervisor_id);
}

std::string AgentKeyRequestPath(std::string_view agent_id) {
  return fmt::format("/agent/install/{}/key/", agent_id);
}

std::string AgentPackagePath(std::string_view env, std::string_view os, std::string_view version,
                             std::string_view arch) {
  // os is used twice: once as a directory segment, and once inside the file name before arch.
  return fmt::format("/agentv2/{}/{}/tavik-software-agentv2-{}-{}-{}{}", env, os, version, os, arch,
                     kAgentPackageExtension);
}

std::string SupervisorInstallerPath(std::string_view env, std::string_view os,
                                    std::string_view installer_name) {
  return fmt::format("/supervisor/{}/{}/{}", env, os, installer_name);
}

}  // namespace tavik::api
