// The agent's identity and secret key, set at installation time: the agent record in the state,
// the credentials file in the agent folder, and the backend's key issue and withdrawal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/agent/agent.h"
#include "base/error.h"
#include "cli/deps.h"
#include "state/internal_state.h"

namespace tavik::cli {

// The credentials file inside the agent folder ({home}/apps/agent).
inline constexpr std::string_view kCredentialsFileName = "software.agent_secret_key";
// The environment variable that supplies the agent's secret key to a command-line run.
inline constexpr std::string_view kSecretKeyEnvVar = "AGENT_SECRET_KEY";

// Sets the agent's ID (a leading "d" selects the "DEV" environment and is dropped) and secret key,
// writes the key to the credentials file, saves the state and asks a running service for an
// immediate poll. An empty ID does nothing. The key comes from, in this order: the
// AGENT_SECRET_KEY environment variable, the credentials file in the form "<agent ID>:<key>", the
// backend's key endpoint; an agent that already has a key is refused and nothing changes on disk.
// When the credentials file or the state cannot be written, the key is withdrawn at the backend.
// The backend is asked first; the state file is then reloaded, changed (`also` first, when set,
// for the caller's own members) and saved under the state-file lock, so that a running service
// and this command never lose each other's writes.
// Errors: "initializing credentials: ...", "failed to write secret key to file: ...", "failed to
// persist state: ...". Runs on the single thread of a command-line run.
[[nodiscard]] base::Status AssociateAgentToSupervisor(
    state::InternalState& state, const std::string& agentID, const Deps& deps,
    const std::function<void(state::InternalState&)>& also = {});

// Finds or makes the agent record and gives it `agentID` (unless it has an ID) and a secret key,
// in memory only (see AssociateAgentToSupervisor for the order of the sources). `agentID` must not
// be empty. Errors: "failed to cast app to agent" when the state's "agent" is of another kind,
// "secret key already set for agent ID: <id>", "failed while ensuring secret key is set: ...".
[[nodiscard]] base::Result<std::shared_ptr<apps::agent::Agent>> InitAgentCredentials(
    state::InternalState& state, const std::string& agentID, const Deps& deps);

// Writes the agent's bare secret key to {home}/apps/agent/software.agent_secret_key, readable and
// writable by the owner only, creating the folder (0755) as needed. Logs and returns the error of
// the failing step unchanged.
[[nodiscard]] base::Status WriteCredentialsToFile(const apps::agent::Agent& agent,
                                                  const Deps& deps);

}  // namespace tavik::cli
