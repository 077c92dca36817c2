// Start-up hand-over from a previous version, removal of orphaned supervisor processes and the
// single-instance lock. All run on the service body's thread before the update loop starts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "runtime/context.h"
#include "platform/command.h"
#include "platform/processes.h"
#include "settings/home_entries.h"

namespace tavik::service {

// Home entries, and the process name of every version's executable.
inline constexpr std::string_view kHandoverFileName = settings::kHandoverFile;
inline constexpr std::string_view kHandoverConfirmedName = settings::kHandoverConfirmedFile;
inline constexpr std::string_view kHandoverRollbackName = settings::kHandoverRollbackFile;
inline constexpr std::string_view kLockFileName = settings::kInstanceLockFile;
inline constexpr std::string_view kSupervisorProcessName = settings::kExecutableLink;

// Deletes `path`; success also when it does not exist.
[[nodiscard]] base::Status RemoveFile(const std::filesystem::path& path);

// What the hand-over needs from the outside world.
struct HandoverEnv {
  std::string home;
  std::string running_version;
  bool docker = false;
  base::Clock* clock = &base::RealClock();
  // Runs a command and waits for it (output discarded).
  std::function<base::Result<platform::CommandResult>(const std::vector<std::string>&)> run;
  // Removes the log files of versions other than the running and the given previous one.
  std::function<void(const std::string& previous_version)> clean_logs;
  // Deletes one file; an already missing file counts as deleted.
  std::function<base::Status(const std::filesystem::path&)> remove_file = RemoveFile;
  // Claims the hand-over file by renaming it (platform::ClaimByRename): true when this process
  // has it, false when another took it first.
  std::function<base::Result<bool>(const std::filesystem::path& from,
                                   const std::filesystem::path& to)>
      claim;
  // Whether this process is the main process of the given version's service. Unset: never.
  std::function<bool(const std::string& version)> is_service_of;
  // Whether the given version's service is installed. Unset: taken as installed.
  std::function<bool(const std::string& version)> is_installed;
  // Installs this version's service when it is not installed, then starts it.
  std::function<base::Status()> start_own_service;
};

// What the start-up does after the hand-over.
enum class HandoverOutcome {
  kProceed,    // go on: orphaned supervisors, the single-instance lock, the update loop
  kStandDown,  // the previous version is rolling this take-over back: stop no one, kill no one,
               // idle
};

// Completes a hand-over when {home}/prev_supervisor_version.txt exists. It first claims the file
// by renaming it to prev_supervisor_version.confirmed (up to 5 attempts: this is the confirmation
// the previous version waits for, and the previous version's rollback claims the same file, so
// that only one of the two can act). Then it stops and uninstalls the previous version's service
// through its executable ("-service stop", "-service uninstall"), deletes its directory, deletes
// the claimed file and cleans old logs. A claimed file left by a hand-over that ended half-way is
// completed the same way. Lost to the rollback (or never claimed): kStandDown, nothing stopped.
// Content that is no plain name, names one of the home's own entries (settings::CheckOutsideName)
// or is the running version runs and deletes nothing but the hand-over file itself.
// When this process is itself the previous version's service (its service manager started it
// again through the link, which already names this version), nothing is stopped or claimed: this
// version's own service is started instead, and its hand-over completes the take-over.
// A previous version whose service is not installed and whose executable is gone was removed by
// a hand-over that ended before it deleted the file: only the rest is done then.
// Without a hand-over file, prev_supervisor_version.rollback means a rollback under way while
// another process holds the single-instance lock (kStandDown), and a stale one otherwise (it is
// deleted). Fails when the file cannot be read, the previous executable cannot be started or this
// version's service cannot be started. Test-settings builds hold the confirmation while the file
// TAVIK_TEST_HOLD_HANDOVER_FILE names exists (before the claim), and while the one
// TAVIK_TEST_HOLD_CLAIMED_HANDOVER_FILE names exists (after it).
[[nodiscard]] base::Result<HandoverOutcome> cleanupOldService(const HandoverEnv& env);

// Kills (SIGKILL) every other process named exactly "TavikSupervisorService" that is at least
// 30 seconds old, then pauses 2 seconds when it killed any. `list` and `kill` are injectable; the
// real kill is platform::SignalListedProcess, which spares a process whose id was given to another
// since the list was read.
void killOrphanedSupervisors(
    std::stop_token stop, base::Clock& clock,
    const std::function<base::Result<std::vector<platform::Process>>(std::stop_token)>& list,
    const std::function<base::Status(const platform::Process&, int sig)>& kill);
// The same with the context's clock and process list and the real kill.
void killOrphanedSupervisors(std::stop_token stop, const runtime::Context& context);

// Releases the single-instance lock.
using ReleaseFunc = std::function<void()>;

// Takes the exclusive advisory lock on {home}/supervisor.lock without waiting. Returns the release
// function when the lock is held, nullopt when another process holds it or it cannot be taken
// (both logged at ERROR). The lock file is never deleted.
[[nodiscard]] std::optional<ReleaseFunc> acquireSingleInstanceLock(const std::string& home);

// How waiting for the single-instance lock ended: with the lock (`release` set), with a reason
// not to wait any longer (`gone` set), or on the stop (neither).
struct LockWaitOutcome {
  std::optional<ReleaseFunc> release;
  std::optional<std::string> gone;
};

// Waits for the single-instance lock of `home` without polling: the kernel reports every close of
// the lock file, and the lock is tried again then, so that the end of its holder is seen at once.
// `gone` is asked before the wait and again whenever one of `watched` (paths; missing ones are
// left out) is removed, renamed or changed; a reason from it ends the wait. Logs "Single-instance
// lock acquired (<path>): its holder has ended" when it takes the lock. Fails when the lock file
// cannot be opened or the wait cannot be set up.
[[nodiscard]] base::Result<LockWaitOutcome> waitForSingleInstanceLock(
    const std::string& home, std::stop_token stop, const std::vector<std::string>& watched,
    const std::function<std::optional<std::string>()>& gone);

// The id of the process holding the single-instance lock of `home`, when the kernel names it
// (platform::FlockHolder); nullopt otherwise.
[[nodiscard]] std::optional<int> singleInstanceLockHolder(const std::string& home);

// True when another open file (another process) holds the single-instance lock of `home`.
[[nodiscard]] bool singleInstanceLockHeld(const std::string& home);

}  // namespace tavik::service
