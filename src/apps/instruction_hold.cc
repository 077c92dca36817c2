/*
 * Counts the failed tries of one instruction, decides when they hold it back, and writes the log
 * lines around each try. Failed moves the count and sets next_try from HoldLength, and Holds
 * compares next_try with the clock. CheckHold runs before a try and RecordOutcome after it, and
 * both change only the caller's InstructionHold value. ReleaseHold clears next_try but keeps the
 * count. ToJSON and Decode carry the value through the stored record, and Decode reads each member
 * with the record_fields helpers.
 */
#include "apps/instruction_hold.h"

#include <algorithm>

#include "apps/record_fields.h"
#include "base/format.h"
#include "utils/masking.h"

namespace tavik::apps {

namespace {

// duration_cast truncates toward zero, so sub-second parts are dropped.
int64_t UnixSeconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "<app> instruction install 2.0.0 (checksum ...)".
std::string Named(std::string_view app, const InstructionHold& hold) {
  return fmt::format("{} instruction {}", app, hold.Describe());
}

}  // namespace

base::Duration HoldLength(int failures) {
  if (failures < kFailuresBeforeHold) return base::Duration::zero();
  // 1 h doubles 5 times before it passes the cap: no shift beyond that.
  const int doublings = std::min(failures - kFailuresBeforeHold, 5);
  // Traced: 3 failures give 0 doublings and 1 h, 4 give 2 h, 7 give 16 h, and 8 or more give 32 h,
  // which is capped to 24 h.
  return std::min<base::Duration>(kFirstHold * (1 << doublings), kLongestHold);
}

bool InstructionHold::Holds(const Instruction& current, base::SysTime now) const {
  // next_try 0 means no hold is set, and a record of another instruction never holds `current`.
  if (next_try == 0 || current != instruction) return false;
  const int64_t left = next_try - UnixSeconds(now);
  // Traced: with next_try at now + 3600, left is 3600 and the instruction is held; once now
  // reaches next_try, left is 0 or less and it is due.
  return left > 0 && left <= std::chrono::duration_cast<std::chrono::seconds>(kLongestHold).count();
}

bool InstructionHold::Failed(const Instruction& current, std::string error, base::SysTime now) {
  // A different instruction resets the count, the error and next_try, so its first failure counts
  // as 1.
  if (current != instruction) *this = InstructionHold{.instruction = current};
  ++failures;
  last_error = std::move(error);
  base::Duration length = HoldLength(failures);
  // The first and second failures set no hold, and next_try is cleared so Holds answers false.
  if (length == base::Duration::zero()) {
    next_try = 0;
    return false;
  }
  // Traced: a third failure at Unix 1000 gives next_try 1000 + 3600 = 4600.
  next_try = UnixSeconds(now) + std::chrono::duration_cast<std::chrono::seconds>(length).count();
  return true;
}

std::string InstructionHold::Describe() const {
  std::string text = instruction.action.empty() ? std::string("(no action)") : instruction.action;
  if (!instruction.version.empty()) text += " " + instruction.version;
  if (!instruction.checksum.empty()) {
    text += " (checksum " + utils::MaskKeepLast5(instruction.checksum) + ")";
  }
  return text;
}

nlohmann::ordered_json InstructionHold::ToJSON() const {
  nlohmann::ordered_json j;
  j["action"] = instruction.action;
  j["version"] = instruction.version;
  j["checksum"] = instruction.checksum;
  j["failures"] = failures;
  j["last_error"] = last_error;
  j["next_try_ts"] = next_try;
  return j;
}

base::Status InstructionHold::Decode(const nlohmann::json& record, InstructionHold* hold) {
  auto it = record.find(kHoldMember);
  if (it == record.end() || it->is_null()) {
    *hold = {};
    return {};
  }
  if (!it->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into member \"{}\" of type hold",
                                   it->type_name(), kHoldMember));
  }
  // Members are decoded into a local first, so a failing member leaves *hold untouched.
  InstructionHold next;
  for (auto [member, field] : {std::pair{"action", &next.instruction.action},
                               std::pair{"version", &next.instruction.version},
                               std::pair{"checksum", &next.instruction.checksum},
                               std::pair{"last_error", &next.last_error}}) {
    if (auto st = DecodeText(*it, member, field); !st) return st;
  }
  int64_t failures = 0;
  if (auto st = DecodeInt64(*it, "failures", &failures); !st) return st;
  if (auto st = DecodeInt64(*it, "next_try_ts", &next.next_try); !st) return st;
  // The stored count is clamped before it narrows to int: -5 becomes 0 (an empty hold) and
  // 5000000000 becomes 1000000.
  next.failures = static_cast<int>(std::clamp<int64_t>(failures, 0, 1'000'000));
  *hold = std::move(next);
  return {};
}

bool CheckHold(logging::Logger& log, std::string_view app, InstructionHold& hold,
               const Instruction& current, base::SysTime now) {
  // A record of another instruction is dropped, but the change is logged only when that record was
  // actually holding.
  if (!hold.Empty() && hold.instruction != current) {
    if (hold.HoldsAny())
      log.Info("Hold of the {} ended: the instruction changed", Named(app, hold));
    hold = {};
    return false;
  }
  if (hold.Holds(current, now)) {
    log.Info("The {} is held: {} failed tries in a row, next try at {} (last error: {})",
             Named(app, hold), hold.failures, FormatLocalTime(hold.next_try), hold.last_error);
    return true;
  }
  // Reaching this point with next_try set means the hold has run out. The record is kept, so a
  // further failure continues the count rather than restarting it.
  if (hold.HoldsAny()) {
    log.Info("Trying the held {} again after {} failed tries", Named(app, hold), hold.failures);
  }
  return false;
}

void RecordOutcome(logging::Logger& log, std::string_view app, InstructionHold& hold,
                   const Instruction& current, const base::Status& outcome, base::SysTime now) {
  if (outcome) {
    // A success always clears the record, but it is logged only when it ends an active hold on
    // this same instruction.
    if (hold.HoldsAny() && hold.instruction == current) {
      log.Info("Hold of the {} ended: it succeeded", Named(app, hold));
    }
    hold = {};
    return;
  }
  // A try cut short by the service's stop says nothing about the instruction.
  if (outcome.error().Is(base::kCanceled)) return;
  // Failed returns true only from the third failure on, so the first two failures are not logged
  // here.
  if (hold.Failed(current, outcome.error().Message(), now)) {
    log.Warning(
        "The {} failed {} times in a row; held, not tried again before {} ({} from now): "
        "{}",
        Named(app, hold), hold.failures, FormatLocalTime(hold.next_try),
        base::FormatDuration(HoldLength(hold.failures)), hold.last_error);
  }
}

bool ReleaseHold(logging::Logger& log, std::string_view app, InstructionHold& hold) {
  if (!hold.HoldsAny()) return false;
  log.Info("Hold of the {} ended: the operator asked for a poll", Named(app, hold));
  // failures and last_error stay, so the next failure gives the next length: released after 4
  // failures (a 2 h hold), a fifth failure holds for 4 h.
  hold.next_try = 0;
  return true;
}

}  // namespace tavik::apps
