// The upgrade decision and the counting of failed take-overs.
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"
#include "supervisor/self_upgrade.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "supervisor/upgrade_internal.h"
#include "utils/clean_path.h"

namespace tavik::supervisor {

namespace {

constexpr int kMaxUpgradeAttempts = 3;

}  // namespace

base::Status SelfUpgrade::ProcessInstructions(std::stop_token ctx,
                                              const api::res::POSTSupervisorConfig& config) {
  auto it = config.Apps.find("supervisor");
  // Without a "supervisor" entry there is nothing to do; actions other than "install" and
  // "uninstall" are passed over too.
  if (it == config.Apps.end()) return {};
  const api::res::AppConfig& instruction = it->second;
  // Actions are compared as exact strings, so "Install" matches neither branch.
  if (instruction.Action == "install") {
    if (auto st = Install(ctx, instruction); !st) {
      return base::Fail(base::Wrap("unable to upgrade supervisor", st.error()));
    }
  } else if (instruction.Action == "uninstall") {
    if (auto st = Uninstall(); !st) {
      return base::Fail(base::Wrap("unable to uninstall supervisor", st.error()));
    }
  }
  return {};
}

bool SelfUpgrade::shouldInstall(const std::string& target, bool force) {
  auto& log = SupervisorLog();
  // Local mode wins over everything, even a forced install.
  if (settings::IsLocalMode()) {
    log.Info("Supervisor is running in Local mode, skipping upgrade. A new version is available: "
             "'{}'.",
             target);
    return false;
  }
  if (force) {
    log.Info("Force install requested - upgrading from {} to version {} (bypassing checks)",
             Supervisor::Version(), target);
    return true;
  }
  // Without force, neither the running version nor any version the state marks skipped is
  // installed.
  if (target == Supervisor::Version() || s_.State->IsSkippedVersion(target)) {
    log.Info("Version {} is already installed or skipped", target);
    return false;
  }
  log.Info("Upgrading from {} to version {}", Supervisor::Version(), target);
  return true;
}

void SelfUpgrade::handleFailedUpgrade(const std::string& version) {
  auto& log = SupervisorLog();
  // Failures are counted in memory per version: failures 1 and 2 only warn, and failure 3
  // (kMaxUpgradeAttempts) marks the version skipped.
  int count = ++s_.UpgradeAttempts[version];
  log.Warning("Upgrade failed for version {}, attempt {}", version, count);
  if (count != kMaxUpgradeAttempts) return;
  log.Error("Version {} has failed {} times, skipping", version, kMaxUpgradeAttempts);
  s_.State->SkipVersion(version);
  // With its count erased, a later failure of the same version would count from 1 again.
  s_.UpgradeAttempts.erase(version);
  // Saved now: the next cycle starts by re-reading the state file, which would otherwise replace
  // the skip before anything saved it.
  if (auto st = internal::SaveState(*s_.State, s_.Home()); !st) {
    // A failed save is only logged; the skip stays in memory.
    log.Error("Error saving skipped version {}: {}", version, st.error());
  }
}

}  // namespace tavik::supervisor
