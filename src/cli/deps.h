// What the credential and enrolment commands talk to.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "runtime/context.h"

namespace tavik::cli {

// The commands work in the context's home (its state file and the agent's folder) and talk to its
// HTTP client; the context outlives the call. `hostname`, when empty, is the operating system's
// host name.
struct Deps {
  const runtime::Context& context;
  std::function<base::Result<std::string>()> hostname;
};

}  // namespace tavik::cli
