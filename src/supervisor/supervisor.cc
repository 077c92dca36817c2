#include "supervisor/supervisor.h"

#include "api/send_request.h"
#include "state/version.h"

namespace tavik::supervisor {

Supervisor::Supervisor(std::shared_ptr<state::InternalState> state)
    : Supervisor(std::move(state), Deps{}) {}

Supervisor::Supervisor(std::shared_ptr<state::InternalState> state, Deps deps)
    : State(std::move(state)), deps_(deps) {}

api::HTTPClient& Supervisor::HTTP() const {
  return deps_.http != nullptr ? *deps_.http : api::DefaultHTTPClient();
}

base::Clock& Supervisor::Clock() const {
  return deps_.clock != nullptr ? *deps_.clock : base::RealClock();
}

std::string Supervisor::Version() { return std::string(state::Version); }

}  // namespace tavik::supervisor
