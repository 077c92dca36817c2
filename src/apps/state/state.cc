/*
 * Maps State to its text, and to and from its JSON integer form.
 */
#include "apps/state/state.h"

#include <cstdint>

namespace tavik::apps::state {

std::string_view String(State s) {
  switch (s) {
    case State::kError:
      return "Error";
    case State::kIdle:
      return "Idle";
    case State::kRunning:
      return "Running";
    case State::kStopped:
      // kStopped falls through to the shared return, which also covers any unnamed value.
      break;
  }
  return "Stopped";
}

void to_json(nlohmann::json& j, State s) { j = static_cast<int>(s); }
void to_json(nlohmann::ordered_json& j, State s) { j = static_cast<int>(s); }

void from_json(const nlohmann::json& j, State& s) {
  if (!j.is_number_integer()) {
    throw nlohmann::json::type_error::create(302, "state must be an integer", &j);
  }
  // The value is range-checked against int32 before `get<int>`, so 3000000000 throws rather than
  // wrapping. An in-range number without a name, such as 7, is accepted.
  if (j.is_number_unsigned() ? j.get<uint64_t>() > INT32_MAX
                             : j.get<int64_t>() < INT32_MIN || j.get<int64_t>() > INT32_MAX) {
    throw nlohmann::json::type_error::create(302, "state out of range", &j);
  }
  s = static_cast<State>(j.get<int>());
}

}  // namespace tavik::apps::state
