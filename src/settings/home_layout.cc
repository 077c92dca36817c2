/*
 * Maps every supervisor path onto the home directory and resolves that home at start. HomeLayout
 * normalises its root once, so each accessor is a plain join. ResolveHome takes TAVIK_HOME, or
 * else derives the home from the path the executable was started by.
 */
#include "settings/home_layout.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "settings/home_entries.h"
#include "settings/settings.h"

namespace tavik::settings {

namespace {

// The path the executable was started by: the first command-line argument.
std::string Argv0() {
  // Reads the Linux /proc interface, taking the first NUL-terminated argument. The result is empty
  // when it cannot be read.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  return arg0;
}

}  // namespace

HomeLayout::HomeLayout(const std::string& root) {
  std::filesystem::path p = std::filesystem::path(root).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename, so that element is dropped.
  // "/" has no relative path and stays "/".
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "a/b/" -> "a/b"
  root_ = p.string();
}

std::string HomeLayout::join(std::string_view name) const {
  return (std::filesystem::path(root_) / name).string();
}

std::string HomeLayout::StateFile() const { return join(kStateFile); }
std::string HomeLayout::StateBackup() const { return join(kStateBackupFile); }
std::string HomeLayout::StatusFile() const { return join(kStatusFile); }
std::string HomeLayout::Logs() const { return join(kLogsDir); }
std::string HomeLayout::App(std::string_view name) const {
  return (std::filesystem::path(root_) / kAppsDir / name).string();
}
std::string HomeLayout::TriggerDir() const { return join(kWatchedFilesDir); }
std::string HomeLayout::TriggerFile() const {
  return (std::filesystem::path(root_) / kWatchedFilesDir / kTriggerFile).string();
}
std::string HomeLayout::HandoverFile() const { return join(kHandoverFile); }
std::string HomeLayout::HandoverConfirmedFile() const { return join(kHandoverConfirmedFile); }
std::string HomeLayout::HandoverRollbackFile() const { return join(kHandoverRollbackFile); }
std::string HomeLayout::ExecutableLink() const { return join(kExecutableLink); }
// The name is joined unchecked. An absolute name would replace the root, which is why names must
// pass CheckOutsideName.
std::string HomeLayout::Version(std::string_view version) const { return join(version); }
std::string HomeLayout::VersionExecutable(std::string_view version) const {
  return (std::filesystem::path(root_) / version / kExecutableLink).string();
}
std::string HomeLayout::AgentOverride() const { return join(kAgentOverrideFile); }
std::string HomeLayout::QuarelDB() const { return join(kQuarelDBFile); }

base::Result<HomeLayout> ResolveHome() {
  const char* v = std::getenv("TAVIK_HOME");
  // An empty TAVIK_HOME counts as unset.
  if (v != nullptr && *v != '\0') return HomeLayout(v);
  std::string arg0 = Argv0();
  // An absolute argv[0] is resolved against "/", and a relative one against the working directory.
  if (!arg0.empty() && arg0.front() == '/') return HomeLayout(HomeFromExecutablePath(arg0, "/"));
  char buf[4096];
  // getcwd also fails when the working directory's path does not fit the 4096-byte buffer.
  if (::getcwd(buf, sizeof(buf)) == nullptr) return base::Fail(base::ErrnoError("getwd", errno));
  return HomeLayout(HomeFromExecutablePath(arg0, buf));
}

}  // namespace tavik::settings
