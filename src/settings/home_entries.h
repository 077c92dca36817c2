// The entries the supervisor keeps directly in its home directory, and the check that keeps a name
// from outside (an instructed supervisor version, the hand-over file's content, an application
// record's name) to a folder of its own.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace tavik::settings {

// The home directory's own entries. Every file or folder the supervisor creates directly in the
// home belongs in kHomeEntries, so that no name from outside can ever stand for it.
inline constexpr std::string_view kAppsDir = "apps";
inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kWatchedFilesDir = "watched_files";
inline constexpr std::string_view kStateFile = "db.local";
inline constexpr std::string_view kStateBackupFile = "db.local.back";
inline constexpr std::string_view kStateLockFile = "db.local.lock";
inline constexpr std::string_view kInstanceLockFile = "supervisor.lock";
inline constexpr std::string_view kHandoverFile = "prev_supervisor_version.txt";
// The hand-over file once claimed: by the new version's confirmation, or by the previous version's
// rollback (each renames it, so that only one of them can have it).
inline constexpr std::string_view kHandoverConfirmedFile = "prev_supervisor_version.confirmed";
inline constexpr std::string_view kHandoverRollbackFile = "prev_supervisor_version.rollback";
inline constexpr std::string_view kExecutableLink = "TavikSupervisorService";
inline constexpr std::string_view kAgentOverrideFile = "agent-override.zip";
inline constexpr std::string_view kQuarelDBFile = "tavik-quarel-data.db";
inline constexpr std::string_view kStatusFile = "status.json";

inline constexpr std::array kHomeEntries = {
    kAppsDir,
    kLogsDir,
    kWatchedFilesDir,
    kStateFile,
    kStateBackupFile,
    kStateLockFile,
    kInstanceLockFile,
    kHandoverFile,
    kExecutableLink,
    kAgentOverrideFile,
    kQuarelDBFile,
    kStatusFile,
    kHandoverRollbackFile,
    kHandoverConfirmedFile,
};

// Temporary entries of the home (the atomic writer's ".tmp-<n>" files, the link's replacement
// ".TavikSupervisorService.new") begin with this character; no name from outside may.
inline constexpr char kHiddenPrefix = '.';

// True when `name` is one of kHomeEntries, compared without regard to ASCII case (the darwin
// flavour's file systems usually ignore case), or begins with kHiddenPrefix. Thread-safe.
[[nodiscard]] bool IsHomeEntry(std::string_view name);

// Accepts a name from outside that is to become one path element under the home or a folder of
// it: one or more of the characters 0-9 A-Z a-z . _ + -, not "." or "..", and no home entry
// (IsHomeEntry). Errors: "not a plain directory name", "names one of the home directory's own
// entries". Thread-safe.
[[nodiscard]] base::Status CheckOutsideName(std::string_view name);

}  // namespace tavik::settings
