// Enrolment of this host with a deployment key: the backend creates a new agent under the host's
// name and the supervisor continues as if that agent's ID had been given
// (AssociateAgentToSupervisor).
#pragma once

#include <string>

#include "base/error.h"
#include "cli/deps.h"
#include "state/internal_state.h"

namespace tavik::cli {

// Stores `key` in the state, chooses the environment by its first character ("D": "DEV", "P":
// unchanged, anything else refused), enrols the host at the backend (POST "/agent/deploy/" with
// the key and the host name, quotes replaced by "_"; 201 with a numeric "agent_id") and then
// runs AssociateAgentToSupervisor with the new agent ID, whose result it returns unchanged. An
// empty key does nothing. The key is logged masked only. Errors: "failed to set environment:
// invalid key: <masked key>", "failed to marshal body: failed to get hostname: ...", "failed to
// deploy agent: ..." (a transport failure, a status other than 201, a body that is no JSON object
// or whose "agent_id" is missing or not a number). Runs on the single thread of a command-line
// run.
[[nodiscard]] base::Status setDeploymentKey(state::InternalState& state, const std::string& key,
                                            const Deps& deps);

}  // namespace tavik::cli
