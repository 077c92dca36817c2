// The `-check` command: gathers what the connection diagnosis needs (the URLs of the API and of
// the next agent package, the proxy variables the installed service has, the trusted roots, the
// home, the state and the service manager's view), runs it and prints its report on the standard
// output as plain lines or as one JSON document.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "base/error.h"
#include "check/check.h"
#include "platform/service_manager.h"
#include "service/check_signatures.h"
#include "state/internal_state.h"

namespace tavik::service {

struct CheckInputs {
  std::string home;
  // The state as loaded at start, and how loading it went.
  const state::InternalState* state = nullptr;
  base::Status state_load;
  platform::ServiceManager* manager = nullptr;
};

// The diagnosis' inputs: the proxy variables of the installed unit or job, else this process's
// own. Reads only.
[[nodiscard]] check::Inputs GatherCheck(const CheckInputs& inputs);

// The package-signature steps' inputs: the built-in keys and the next agent package, whose
// signature is fetched through the route `proxies` choose, within `timeout`.
[[nodiscard]] SignatureCheckInputs GatherSignatureCheck(const CheckInputs& inputs,
                                                        const transfer::ProxyEnvironment& proxies,
                                                        std::chrono::milliseconds timeout);

// Runs the diagnosis over the network and prints it to `out`. Returns the exit status: 0 when
// every step is ok, 1 otherwise.
// Each network step may take `step_timeout`.
[[nodiscard]] int PrintCheck(const CheckInputs& inputs, bool json, std::ostream& out,
                             std::chrono::milliseconds step_timeout = std::chrono::seconds(10));

}  // namespace tavik::service
