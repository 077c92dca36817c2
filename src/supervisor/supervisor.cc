/*
 * Builds the supervisor core and passes its three self-upgrade entry points on to the SelfUpgrade
 * it owns.
 */
#include "supervisor/supervisor.h"

#include "state/version.h"
#include "supervisor/self_upgrade.h"

namespace tavik::supervisor {

Supervisor::Supervisor(std::shared_ptr<state::InternalState> state,
                       const runtime::Context& context)
    : State(std::move(state)), context_(context), upgrader_(std::make_unique<SelfUpgrade>(*this)) {}

// Defined here, where SelfUpgrade is a complete type, as the deleter of std::unique_ptr requires.
Supervisor::~Supervisor() = default;

base::Status Supervisor::ProcessInstructions(std::stop_token ctx,
                                             const api::res::POSTSupervisorConfig& config) {
  return upgrader_->ProcessInstructions(ctx, config);
}

base::Status Supervisor::Install(std::stop_token ctx, const api::res::AppConfig& config) {
  return upgrader_->Install(ctx, config);
}

base::Status Supervisor::Uninstall() { return upgrader_->Uninstall(); }

std::string Supervisor::Version() { return std::string(state::Version); }

}  // namespace tavik::supervisor
