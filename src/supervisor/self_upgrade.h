// The self-upgrade: a new version installed beside the running one, handed over to through the
// service manager and confirmed by the new version, with rollback; the forced reinstall of the
// running version; the removal of this supervisor.
#pragma once

#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/res/res.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/service_manager.h"
#include "settings/home_layout.h"

namespace tavik::supervisor {

class Supervisor;

// The environment variable that gives a forced reinstallation's watcher the id of its attempt.
inline constexpr std::string_view kAttemptVariable = "TAVIK_REINSTALL_ATTEMPT";
// The name of the service manager's start hook a reinstallation's watcher sets
// (platform::ServiceManager::SetStartHook).
inline constexpr std::string_view kReinstallHookName = "reinstall-rollback";

// Works on its supervisor's state, clock, HTTP client, upgrade settings (Supervisor::Upgrade) and
// status document. Runs on the update loop's thread (or in a command-line process).
class SelfUpgrade {
 public:
  explicit SelfUpgrade(Supervisor& s) : s_(s) {}
  SelfUpgrade(const SelfUpgrade&) = delete;
  SelfUpgrade& operator=(const SelfUpgrade&) = delete;

  // Acts on the response's "supervisor" instruction: "install" (Install), "uninstall"
  // (Uninstall), anything else nothing. Errors: "unable to upgrade supervisor: ...", "unable to
  // uninstall supervisor: ...". Called on the update loop's thread; may block for the download
  // and the take-over wait (about 6 minutes at most) unless `ctx` is stopped.
  [[nodiscard]] base::Status ProcessInstructions(std::stop_token ctx,
                                                 const api::res::POSTSupervisorConfig& config);

  // Installs the instructed version beside the running one and waits up to 60 s (on the
  // supervisor's clock) for it to confirm its start by claiming the hand-over file (renaming it);
  // then claims the file itself for the rollback (prev_supervisor_version.rollback) and, when it
  // gets it, rolls back and counts a failed attempt. Only one of the two can claim it, so a
  // confirmation at the end of the wait and the rollback never both act. A version that is no plain
  // name or names one of the home's own entries (settings::CheckOutsideName) is refused with
  // "invalid supervisor version
  // '<version>': ..." before anything is downloaded or removed. Returns the cancellation error at
  // once when `ctx` is stopped or the supervisor's StopServiceChan notified during the wait. In
  // Docker mode the process image is replaced by the new version instead (returns only on failure).
  // A forced install of the running version reinstalls it in place instead: the installer's
  // executable replaces {home}/<version>/TavikSupervisorService atomically, the previous one is
  // kept as TavikSupervisorService.previous, and a watcher (that previous executable with
  // -watchreinstall, started detached, not waited for: WatchReinstall) restarts this service;
  // returns the cancellation error when this service is stopped within 60 s, and otherwise puts
  // the previous executable back and fails with "the service of version <v> was not restarted
  // within 1m0s". An installer whose executable equals the running one, or one that a watcher
  // rolled back before (TavikSupervisorService.rejected), changes nothing. Every failure before
  // the restart leaves the running installation as it was; no hand-over file is written and the
  // running version's service is never stopped or removed by it.
  [[nodiscard]] base::Status Install(std::stop_token ctx, const api::res::AppConfig& config);

  // The forced reinstallation's watcher, run by the previous executable that reinstall() kept
  // (-watchreinstall): restarts `service` (stop, then start without waiting for its readiness),
  // waits 60 s (on the supervisor's clock) and then, unless the restarted service confirmed
  // (ConfirmReinstall), claims the previous executable, keeps the unconfirmed one as
  // TavikSupervisorService.rejected, puts the previous one back and restarts the service again.
  // `attempt` is the id of the attempt the watcher was started for (kAttemptVariable in its
  // environment): it acts only while that attempt waits, so that a watcher of an earlier, confirmed
  // attempt never rolls back a later one; empty (a watcher started by an older version) acts on
  // whichever waits. Fails with "no reinstallation of version <v> waits for its confirmation"
  // when nothing (or another attempt) was kept, and with "the reinstalled executable of version
  // <v> did not confirm its start within 1m0s" after a rollback.
  // With `manager`, the watcher first has it run the kept executable with -finishreinstall before
  // every start of the service (SetStartHook) until the attempt is decided here, so that the way
  // back outlives the watcher and a reboot.
  [[nodiscard]] base::Status WatchReinstall(platform::Controllable& service,
                                            const std::string& attempt = {},
                                            platform::ServiceManager* manager = nullptr);
  // -finishreinstall, run by the service manager before every start of the service while a
  // forced reinstallation waits (by the kept previous executable): counts the start and puts the
  // previous executable back (keeping the new one as rejected) when the attempt's deadline (its
  // watcher's wait and 30 s) has passed, as after a reboot or the watcher's end, or when this is
  // the third start without a confirmation (the new executable exited twice). Does nothing when
  // no attempt waits.
  [[nodiscard]] base::Status FinishReinstall();
  // Called by the service once its update loop runs (past its start-up): confirms a forced
  // reinstallation of the running version by removing the previous executable kept for it, unless
  // the watcher's rollback claimed it first. Acts once per process (a later reinstallation by this
  // process is for the next one to confirm). Thread-safe: touches only this flag and the home's
  // files.
  void ConfirmReinstall();
  // Whether a forced reinstallation of the running version waits for its confirmation (its
  // previous executable is kept).
  [[nodiscard]] bool ReinstallWaits() const;

  // Starts the running version's own executable with "-service uninstall" without waiting for it
  // (it stops this service). Fails when the command cannot be started.
  [[nodiscard]] base::Status Uninstall();

  // Removes {home}/<version> with everything in it. Refuses an unsafe version and the running
  // version's own directory.
  [[nodiscard]] base::Status CleanInstallDir(const std::string& version);

  // ---- The steps of Install ----

  // Whether `target` is to be installed: never in local mode (TAVIK_LOCAL exactly "yes"), always
  // when `force`, else when it is neither the running version nor a skipped one.
  [[nodiscard]] bool shouldInstall(const std::string& target, bool force);
  // Counts an unconfirmed take-over of `version`; the third skips it for 24 hours (saved at once).
  void handleFailedUpgrade(const std::string& version);
  // Download, checksum check and extraction into `dest` ({home}/<version> when empty), a
  // folder made first with mode 0750 (owned by this process's user) so that other users never
  // see the installer or the executable (0700).
  [[nodiscard]] base::Status prepareInstaller(std::stop_token ctx,
                                              const std::string& installer_path,
                                              const api::res::AppConfig& config,
                                              std::string dest = "");
  // "<download base URL>/supervisor/<env>/<os>/<installer name>". The base URL is
  // TAVIK_DOWNLOAD_BASE_URL when set and not empty (read at every call), else the build setting.
  [[nodiscard]] std::string installerURL(const std::string& version, const std::string& env) const;
  // "TavikSupervisorInstall-<os>-<arch>-v<version><extension>".
  [[nodiscard]] std::string installer(const std::string& version) const;
  // ".pkg" for darwin, ".tar.gz" for linux.
  [[nodiscard]] std::string installerExtension() const;
  // GET `url` into `path` (directories created), time-out 280 s; only status 200 succeeds.
  [[nodiscard]] base::Status downloadFile(std::stop_token ctx, const std::string& url,
                                          const std::string& path);
  // Takes Payload/Library/TavikSupervisor/<version>/TavikSupervisorService out of the installer
  // (darwin: `pkgutil --expand-full`; linux: tar.gz) into `dest`, then removes the rest. The
  // executable ends up with mode 0700 and `dest` with 0750, both owned by this process's user.
  [[nodiscard]] base::Status extractSupervisor(const std::string& installer_path,
                                               const std::string& dest, const std::string& version);
  // Points {home}/TavikSupervisorService at {home}/<version>/TavikSupervisorService.
  [[nodiscard]] base::Status updateSymlink(const std::string& version);
  // Writes the hand-over file, runs `executable` "-service install" and waits, then starts
  // `executable` "-service start" detached (its own session; never waited for, never a zombie).
  [[nodiscard]] base::Status runSupervisor(const std::string& executable);
  // Stops and uninstalls the new version's service through its own executable, removes its
  // directory and the hand-over file (under either name), counts the failure and points the link
  // back. The running
  // version, or a version that is no plain name, is never stopped, uninstalled or removed.
  // Failures are logged.
  void revertInstall(const std::string& version);
  // Docker-mode take-over: hand-over file, stop the applications, save the state, replace the
  // process image with the link's target. Returns only on failure.
  [[nodiscard]] base::Status installDocker(std::stop_token ctx, const api::res::AppConfig& config);

 private:
  // ConfirmReinstall's work, with the version folder `dir` locked already.
  void confirmReinstallLocked(const std::string& dir);
  // The forced install of the running version (see Install).
  [[nodiscard]] base::Status reinstall(std::stop_token ctx, const api::res::AppConfig& config);
  // Waits up to `wait` on Clock(); true when `ctx` was stopped or StopServiceChan notified.
  bool waitForStop(std::stop_token ctx, base::Duration wait);
  // Stops the applications, saves the state and replaces the process image with `executable`
  // (symbolic links resolved). Returns only on failure.
  [[nodiscard]] base::Status replaceProcess(std::stop_token ctx, const std::string& executable,
                                            const std::string& version);
  // Install once the version is accepted: everything from the download to the confirmation.
  [[nodiscard]] base::Status takeOver(std::stop_token ctx, const api::res::AppConfig& config,
                                      const settings::HomeLayout& home,
                                      const std::string& installer_path);
  // Records an attempt's start or outcome in the status document (if any).
  void noteUpgrade(const std::string& version, base::SysTime started, std::string_view outcome,
                   std::string error = {});

  Supervisor& s_;
  int rollbacks_ = 0;  // revertInstall runs so far
  std::mutex confirm_mu_;
  bool confirmed_ = false;  // ConfirmReinstall has acted (guarded by confirm_mu_)
};

}  // namespace tavik::supervisor
