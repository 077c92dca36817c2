#include "apps/instruction_hold.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/log_capture.h"

namespace tavik::apps {
namespace {

using namespace std::chrono_literals;

logging::Logger& Log() { return logging::GetLogger("hold_test"); }

const Instruction kBad{"install", "2.0.0", "0123456789abcdef"};
const base::Status kFailed = base::Fail(base::Errorf("invalid checksum for agent file"));

TEST(InstructionHoldTest, HoldsAfterTheThirdFailureFor1HourDoublingUpTo24) {
  const std::pair<int, base::Duration> lengths[] = {{1, 0h},  {2, 0h},    {3, 1h},  {4, 2h},
                                                    {5, 4h},  {6, 8h},    {7, 16h}, {8, 24h},
                                                    {9, 24h}, {1000, 24h}};
  for (auto [failures, want] : lengths) EXPECT_EQ(HoldLength(failures), want) << failures;

  // Through the steps: what is tried, and when.
  testing::LogCapture logs;
  InstructionHold hold;
  base::SysTime now{std::chrono::seconds(1'700'000'000)};
  int tries = 0;
  std::vector<base::Duration> waits;  // from each failed try to the next one
  base::SysTime last_try = now;
  // Polls every 5 minutes for four days.
  for (int poll = 0; poll < 12 * 24 * 4; ++poll, now += 5min) {
    if (CheckHold(Log(), "agent", hold, kBad, now)) continue;
    ++tries;
    if (tries > 1) waits.push_back(now - last_try);
    last_try = now;
    RecordOutcome(Log(), "agent", hold, kBad, kFailed, now);
  }
  // Three tries 5 min apart, then 1, 2, 4, 8, 16 h, then every 24 h (each rounded up to the
  // 5-minute polls).
  ASSERT_GE(waits.size(), 8u);
  const base::Duration want[] = {5min, 5min, 1h, 2h, 4h, 8h, 16h, 24h};
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(waits[i], want[i]) << i;
  EXPECT_TRUE(
      logs.Contains("The agent instruction install 2.0.0 (checksum ***********bcdef) "
                    "failed 3 times in a row; held, not tried again before "));
  EXPECT_TRUE(logs.Contains("(1h0m0s from now): invalid checksum for agent file"));
  EXPECT_TRUE(logs.Contains("Trying the held agent instruction install 2.0.0"));
  EXPECT_TRUE(logs.Contains("is held: 3 failed tries in a row, next try at "));
}

TEST(InstructionHoldTest, EndsOnAChangeASuccessOrTheOperatorsRetry) {
  base::SysTime now{std::chrono::seconds(1'700'000'000)};
  auto held = [&] {
    InstructionHold hold;
    for (int i = 0; i < 3; ++i) RecordOutcome(Log(), "agent", hold, kBad, kFailed, now);
    EXPECT_TRUE(hold.Holds(kBad, now));
    return hold;
  };
  testing::LogCapture logs;

  InstructionHold changed = held();
  Instruction fixed = kBad;
  fixed.checksum = "fedcba9876543210";
  EXPECT_FALSE(CheckHold(Log(), "agent", changed, fixed, now));
  EXPECT_TRUE(changed.Empty());
  EXPECT_TRUE(
      logs.Contains("Hold of the agent instruction install 2.0.0 (checksum "
                    "***********bcdef) ended: the instruction changed"));

  InstructionHold retried = held();
  EXPECT_TRUE(ReleaseHold(Log(), "agent", retried));
  EXPECT_FALSE(ReleaseHold(Log(), "agent", retried));
  EXPECT_TRUE(logs.Contains("ended: the operator asked for a poll"));
  EXPECT_FALSE(CheckHold(Log(), "agent", retried, kBad, now));
  // One more failure holds it again at once, for the next length.
  RecordOutcome(Log(), "agent", retried, kBad, kFailed, now);
  EXPECT_TRUE(retried.Holds(kBad, now + 2h - 1s));
  EXPECT_FALSE(retried.Holds(kBad, now + 2h));

  InstructionHold succeeded = held();
  now += 1h;
  EXPECT_FALSE(CheckHold(Log(), "agent", succeeded, kBad, now));
  RecordOutcome(Log(), "agent", succeeded, kBad, {}, now);
  EXPECT_TRUE(succeeded.Empty());
  EXPECT_TRUE(logs.Contains("ended: it succeeded"));

  // A try cut short by the service's stop does not count.
  InstructionHold canceled;
  for (int i = 0; i < 5; ++i) {
    RecordOutcome(Log(), "agent", canceled, kBad, base::Fail(base::KindError(base::kCanceled)),
                  now);
  }
  EXPECT_TRUE(canceled.Empty());

  // A clock set back never makes a hold longer than its cap.
  InstructionHold back = held();
  EXPECT_FALSE(back.Holds(kBad, now - 48h));
}

TEST(InstructionHoldTest, KeptInTheRecordAndReadBack) {
  InstructionHold hold{.instruction = kBad,
                       .failures = 4,
                       .last_error = "error starting agent: exit code 3",
                       .next_try = 1'700'007'200};
  nlohmann::json record = {{"name", "agent"}, {"hold", hold.ToJSON()}};
  InstructionHold read;
  ASSERT_TRUE(InstructionHold::Decode(record, &read));
  EXPECT_EQ(read, hold);

  // A record without one (an older version's) clears it; a wrong type fails and leaves it.
  ASSERT_TRUE(InstructionHold::Decode(nlohmann::json{{"name", "agent"}}, &read));
  EXPECT_TRUE(read.Empty());
  read = hold;
  auto st = InstructionHold::Decode(nlohmann::json{{"hold", "soon"}}, &read);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal string into member \"hold\" of type hold");
  EXPECT_EQ(read, hold);
  st = InstructionHold::Decode(nlohmann::json{{"hold", {{"failures", "3"}}}}, &read);
  ASSERT_FALSE(st);
  EXPECT_EQ(read, hold);
}

}  // namespace
}  // namespace tavik::apps
