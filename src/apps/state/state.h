// The live state of a managed application. It is never stored: every application object starts
// as kIdle. Log lines print its text form; the configuration request carries its number.
#pragma once

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavik::apps::state {

// A signed integer with four named values. Other numbers can be held; they print as "Stopped".
enum class State : int {
  kError = -1,
  kIdle = 0,
  kRunning = 1,
  kStopped = 2,
};

// "Error", "Idle", "Running" or "Stopped" (also for any number without a name). Cannot fail.
[[nodiscard]] std::string_view String(State s);

// JSON form: the number.
void to_json(nlohmann::json& j, State s);
void to_json(nlohmann::ordered_json& j, State s);
// Accepts any integer; throws nlohmann::json::type_error for other JSON types (callers catch at
// their decoding boundary).
void from_json(const nlohmann::json& j, State& s);

}  // namespace tavik::apps::state

template <>
struct fmt::formatter<tavik::apps::state::State> : fmt::formatter<std::string_view> {
  auto format(tavik::apps::state::State s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tavik::apps::state::String(s), ctx);
  }
};
