// What every part of the supervisor above the low-level packages works with: the home directory,
// the clock, the HTTP transport and the host's process list. Made once by the executable's main()
// from the real ones (RealContext) and passed down by reference; tests make their own.
#pragma once

#include <functional>
#include <stop_token>
#include <vector>

#include "api/http_client.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/processes.h"
#include "settings/home_layout.h"

namespace tavik::runtime {

// Lists the host's processes.
using ProcessLister = std::function<base::Result<std::vector<platform::Process>>(std::stop_token)>;

// Every member is set; the referenced objects outlive everything the context is handed to.
// Threading: the context itself is not changed once handed out; the clock, the HTTP client and
// the process lister are safe to use from any thread.
struct Context {
  settings::HomeLayout home;
  base::Clock& clock;
  api::HTTPClient& http;
  ProcessLister list_processes;
};

// The process's own: base::RealClock(), api::DefaultHTTPClient() and platform::GetAllProcesses,
// working in `home`.
[[nodiscard]] Context RealContext(settings::HomeLayout home);

}  // namespace tavik::runtime
