// The packages the download server hands out: agent packages (a zip archive whose top level holds
// the agent executable "tavik-agent") and linux supervisor installers (a tar.gz archive holding
// Payload/Library/TavikSupervisor/<version>/TavikSupervisorService), with their names and
// locations below the download directory. Thread-safe; builders write the archive atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::devbackend {

// The processor word of this host in download paths: "amd64", "arm64", or uname's machine name.
[[nodiscard]] std::string HostArch();

// True for a non-empty text of letters, digits, ".", "_" and "-" other than "." and "..": safe as
// one element of a path and of a file name.
[[nodiscard]] bool IsSafePathElement(std::string_view s);

// "tavik-software-agentv2-<version>-<os>-<arch>.zip".
[[nodiscard]] std::string AgentPackageName(std::string_view version, std::string_view os,
                                           std::string_view arch);
// "TavikSupervisorInstall-<os>-<arch>-v<version>" + ".pkg" for darwin, ".tar.gz" otherwise.
[[nodiscard]] std::string InstallerName(std::string_view version, std::string_view os,
                                        std::string_view arch);

// Where the download server keeps a package: <download dir>/agentv2[/<env>]/<os>/<name> and
// <download dir>/supervisor[/<env>]/<os>/<name>. Without an environment the file serves every
// environment; with one it serves that environment only and takes precedence.
[[nodiscard]] std::filesystem::path AgentPackagePath(const std::filesystem::path& download_dir,
                                                     std::string_view env, std::string_view os,
                                                     std::string_view name);
[[nodiscard]] std::filesystem::path InstallerPath(const std::filesystem::path& download_dir,
                                                  std::string_view env, std::string_view os,
                                                  std::string_view name);

// Writes a zip archive at `dest` holding one regular file "tavik-agent" (mode 0755) with
// `agent_executable` as content. The archive's bytes depend only on the content, so the checksum
// of a package stays the same across restarts.
[[nodiscard]] base::Status BuildAgentPackage(const std::filesystem::path& dest,
                                             std::string_view agent_executable);

// Writes a gzip-compressed ustar archive at `dest` holding the directories Payload/,
// Payload/Library/, Payload/Library/TavikSupervisor/, .../<version>/ (mode 0755) and the regular
// file .../<version>/TavikSupervisorService (mode 0755) with `executable` as content.
[[nodiscard]] base::Status BuildInstaller(const std::filesystem::path& dest,
                                          std::string_view version, std::string_view executable);

// The trusted comment of a package's signature: "tavik-package <product> <version> <os> <arch>".
[[nodiscard]] std::string PackageComment(std::string_view product, std::string_view version,
                                         std::string_view os, std::string_view arch);

// The signature file beside a package: "<package>.minisig".
[[nodiscard]] std::filesystem::path SignatureFile(const std::filesystem::path& package);

// Signs `package` with Debian's minisign tool and the unencrypted minisign secret key
// `secret_key` (a hashed signature with `comment` as its trusted comment), replacing
// SignatureFile(package) in one step. Fails with minisign's own words.
[[nodiscard]] base::Status SignPackage(const std::filesystem::path& package,
                                       const std::filesystem::path& secret_key,
                                       std::string_view comment);

}  // namespace tavik::devbackend
