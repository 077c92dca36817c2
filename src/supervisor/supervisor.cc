#include "supervisor/supervisor.h"

#include "api/send_request.h"
#include "state/version.h"
#include "supervisor/self_upgrade.h"

namespace tavik::supervisor {

Supervisor::Supervisor(std::shared_ptr<state::InternalState> state)
    : Supervisor(std::move(state), Deps{}) {}

Supervisor::Supervisor(std::shared_ptr<state::InternalState> state, Deps deps)
    : State(std::move(state)), upgrader_(std::make_unique<SelfUpgrade>(*this)), deps_(deps) {}

Supervisor::~Supervisor() = default;

api::HTTPClient& Supervisor::HTTP() const {
  return deps_.http != nullptr ? *deps_.http : api::DefaultHTTPClient();
}

base::Clock& Supervisor::Clock() const {
  return deps_.clock != nullptr ? *deps_.clock : base::RealClock();
}

base::Result<settings::HomeLayout> Supervisor::Home() const {
  if (Upgrade.home.empty()) return base::Fail(base::Errorf("the supervisor home is not set"));
  return settings::HomeLayout(Upgrade.home);
}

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
