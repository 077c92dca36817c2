// The supervisor options handed to every application action (Install, PerformAction).
#pragma once

#include <string>

namespace tavik::api::options {

// Built fresh for each call from the state and the running version; a plain value.
struct Supervisor {
  // The supervisor's ID as issued by the backend (decimal digits); empty before registration.
  std::string id;
  // The environment name from the state; "DEV" selects the development backend.
  std::string env;
  // The running supervisor's version, a dotted decimal triple such as "1.6.6".
  std::string version;
};

}  // namespace tavik::api::options
