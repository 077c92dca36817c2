// Every path the supervisor uses under its home directory, in one place. The home is resolved
// once, in main, and handed down as a HomeLayout (or its root); nothing below main looks it up
// on its own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::settings {

// The trigger directory's entry and the trigger file in it (a running service polls at once when
// the file appears).
inline constexpr std::string_view kTriggerFile = "update.txt";

// A value: cheap to copy, safe to read from any thread. Paths are plain joins of the root and the
// names of home_entries.h; nothing is checked on disk. Names from outside (a version, a record
// name) must have passed CheckOutsideName before they reach Version() or App().
class HomeLayout {
 public:
  // `root` is taken lexically normalised, without a trailing separator ("/opt/tavik/" and
  // "/opt/./tavik" are "/opt/tavik").
  explicit HomeLayout(const std::string& root);

  // The home directory itself.
  [[nodiscard]] const std::string& Root() const { return root_; }

  // {home}/db.local and its backup {home}/db.local.back (the state package derives its lock file
  // from the state file's path).
  [[nodiscard]] std::string StateFile() const;
  [[nodiscard]] std::string StateBackup() const;
  // {home}/status.json: what the running service reports beyond the state file.
  [[nodiscard]] std::string StatusFile() const;
  // {home}/logs.
  [[nodiscard]] std::string Logs() const;
  // {home}/apps/{name}.
  [[nodiscard]] std::string App(std::string_view name) const;
  // {home}/watched_files and the trigger file {home}/watched_files/update.txt.
  [[nodiscard]] std::string TriggerDir() const;
  [[nodiscard]] std::string TriggerFile() const;
  // {home}/prev_supervisor_version.txt: the hand-over file of a self-upgrade, and its names once
  // the new version's confirmation or the previous version's rollback claimed it.
  [[nodiscard]] std::string HandoverFile() const;
  [[nodiscard]] std::string HandoverConfirmedFile() const;
  [[nodiscard]] std::string HandoverRollbackFile() const;
  // {home}/TavikSupervisorService: the link to the running version's executable.
  [[nodiscard]] std::string ExecutableLink() const;
  // {home}/{version} and {home}/{version}/TavikSupervisorService.
  [[nodiscard]] std::string Version(std::string_view version) const;
  [[nodiscard]] std::string VersionExecutable(std::string_view version) const;
  // {home}/agent-override.zip and {home}/tavik-quarel-data.db.
  [[nodiscard]] std::string AgentOverride() const;
  [[nodiscard]] std::string QuarelDB() const;

 private:
  [[nodiscard]] std::string join(std::string_view name) const;

  std::string root_;
};

// The process's home directory: TAVIK_HOME when set and not empty, otherwise the directory of the
// path the executable was started by (made absolute), or that directory's parent when its name
// contains a version (a dotted triple of decimal numbers without leading zeros). Called once, by
// main. Fails only when the working directory cannot be determined.
[[nodiscard]] base::Result<HomeLayout> ResolveHome();

}  // namespace tavik::settings
