// Helpers shared by the self-upgrade's files (version, installer, install, install_docker,
// uninstall). Internal to the supervisor package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/command.h"
#include "settings/home_entries.h"
#include "settings/home_layout.h"
#include "state/internal_state.h"

namespace tavik::supervisor::internal {

// The hand-over file, and the name of each version's executable and of the link to the one that
// is to run.
inline constexpr std::string_view kHandoverFileName = settings::kHandoverFile;
inline constexpr std::string_view kExecutableName = settings::kExecutableLink;

// A version names a directory under the home that the rollback deletes with everything in it, so
// it must be one plain path element and none of the home's own entries
// (settings::CheckOutsideName). Error: "invalid supervisor version '<version>': <reason>".
[[nodiscard]] base::Status CheckVersionName(std::string_view version);

// How long the old version waits for the new one to confirm its take-over, and the running one
// for the service manager to stop it after a reinstallation: 60 s. Test builds
// (build::kTestSettings) let the end-to-end tests shorten it through
// TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS; a product build always waits 60 s.
[[nodiscard]] base::Duration ConfirmWait();

// Starts `argv` (argv[0] an absolute path) in a session of its own with standard input and output
// on /dev/null, this process's environment (with `env`, "NAME=value" entries, set over it) and
// default signal handling, and does not wait for it:
// an intermediate child that exits at once leaves it to be reaped by init, so it never becomes a
// zombie of this process and outlives it. Fails with "fork/exec <path>: <reason>" when the
// program cannot be started. Thread-safe.
[[nodiscard]] base::Status StartDetached(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env = {});

// Persists `state` to the state file of `home` and its backup, like the cycle's own save.
[[nodiscard]] base::Status SaveState(state::InternalState& state,
                                     const settings::HomeLayout& home);

}  // namespace tavik::supervisor::internal
