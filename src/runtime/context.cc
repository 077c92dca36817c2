/*
 * Builds the production Context: the real clock and HTTP client bound by reference, and a lister
 * that passes the stop token on to GetAllProcesses.
 */
#include "runtime/context.h"

#include <utility>

#include "api/send_request.h"

namespace tavik::runtime {

Context RealContext(settings::HomeLayout home) {
  return Context{
      .home = std::move(home),
      .clock = base::RealClock(),
      .http = api::DefaultHTTPClient(),
      .list_processes = [](std::stop_token stop) { return platform::GetAllProcesses(stop); },
  };
}

}  // namespace tavik::runtime
