// The hold of a failing instruction. An instruction that fails again and again (a package whose
// checksum does not match, a version that cannot start) is not tried on every poll: each try
// downloads the whole package and may bounce the running agent. After the third failed try in a
// row of the same instruction (action, version, checksum) it is held: not tried again before
// 1 h, then 2, 4, 8, 16 and at most 24 h after each further failed try. A held instruction does
// nothing and fails nothing; the application reports its Error state meanwhile. The hold ends
// when the instruction changes, when it succeeds, or when the operator asks for a poll (the
// trigger file).
//
// The hold is a plain value that the application keeps in its stored record (member "hold"), so
// that a restart of the service does not reset it; versions that do not know the member ignore
// it. Pure functions and a value type; the logging helpers log through the caller's logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "logging/logger.h"

namespace tavik::apps {

// The record member that holds the hold.
inline constexpr std::string_view kHoldMember = "hold";
// Failed tries in a row that start a hold.
inline constexpr int kFailuresBeforeHold = 3;
// The first hold, and the longest.
inline constexpr std::chrono::hours kFirstHold{1};
inline constexpr std::chrono::hours kLongestHold{24};

// What tells one instruction from another.
struct Instruction {
  std::string action;
  std::string version;
  std::string checksum;

  friend bool operator==(const Instruction&, const Instruction&) = default;
};

// The hold after the `failures`-th failed try in a row: none before kFailuresBeforeHold, then
// kFirstHold doubling with each further failure, at most kLongestHold.
[[nodiscard]] base::Duration HoldLength(int failures);

// The failed tries in a row of one instruction, and the hold they led to.
struct InstructionHold {
  Instruction instruction;
  int failures = 0;        // failed tries in a row; 0: nothing recorded
  std::string last_error;  // the last try's error
  int64_t next_try = 0;    // Unix seconds before which it is not tried again; 0: not held

  friend bool operator==(const InstructionHold&, const InstructionHold&) = default;

  [[nodiscard]] bool Empty() const { return failures == 0; }
  [[nodiscard]] bool HoldsAny() const { return next_try != 0; }
  // Whether `current` is held at `now`. A next try further away than kLongestHold (the clock
  // was set back) counts as due: a hold never outlasts its cap.
  [[nodiscard]] bool Holds(const Instruction& current, base::SysTime now) const;
  // Counts a failed try of `current` at `now` (a try of another instruction starts the count
  // anew). Returns true when it starts a hold.
  bool Failed(const Instruction& current, std::string error, base::SysTime now);

  // "install 2.0.0" with the checksum masked when there is one: "install 2.0.0 (checksum
  // ***...9abcd)".
  [[nodiscard]] std::string Describe() const;

  // {"action", "version", "checksum", "failures", "last_error", "next_try_ts"}.
  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
  // The record's "hold" member onto `hold`: absent or null gives an empty hold; a member of the
  // wrong type fails ("json: cannot unmarshal ... into member \"hold\" ...").
  [[nodiscard]] static base::Status Decode(const nlohmann::json& record, InstructionHold* hold);
};

// The steps an application takes around carrying out its instruction, with their log lines
// ("<app>" is the application's name). Each changes `hold` only; the caller keeps it.
//
// Before: ends a hold of another instruction ("the instruction changed") and answers whether
// `current` is held at `now` (logged on each held poll).
[[nodiscard]] bool CheckHold(logging::Logger& log, std::string_view app, InstructionHold& hold,
                             const Instruction& current, base::SysTime now);
// After: a success ends the count (and a hold: "it succeeded"); a failure counts, and logs the
// start of a hold. A try canceled by the service's stop does not count.
void RecordOutcome(logging::Logger& log, std::string_view app, InstructionHold& hold,
                   const Instruction& current, const base::Status& outcome, base::SysTime now);
// The operator asked for a poll: a hold ends at once and the instruction is tried at the next
// poll (one more failure holds it again, for the next length). Returns whether one was held.
bool ReleaseHold(logging::Logger& log, std::string_view app, InstructionHold& hold);

// An application's instruction step around the hold kept in its record (members `action`,
// `version`, `checksum` and `hold`, guarded by `mu`): a held instruction runs `held` instead of
// being tried (and the step succeeds); otherwise `perform` runs and its outcome is recorded. The
// record's hold is written back after each step; `mu` is not held while `held` or `perform` runs.
template <class Mutex, class Record, class Held, class Perform>
base::Status PerformUnlessHeld(logging::Logger& log, std::string_view app, Mutex& mu,
                               Record& record, base::Clock& clock, Held held, Perform perform) {
  InstructionHold hold;
  Instruction current;
  {
    std::lock_guard lock(mu);
    hold = record.hold;
    current = {record.action, record.version, record.checksum};
  }
  auto keep = [&] {
    std::lock_guard lock(mu);
    record.hold = hold;
  };
  if (CheckHold(log, app, hold, current, clock.Now())) {
    keep();
    held(current);
    return {};
  }
  keep();
  base::Status outcome = perform();
  RecordOutcome(log, app, hold, current, outcome, clock.Now());
  keep();
  return outcome;
}

}  // namespace tavik::apps
