/*
 * Checks the text shown for a supervisor's status: when a snapshot counts as healthy, how long
 * error texts are cut down, and the one-line summary. Health depends on the loop's phase and how
 * long it has been busy, measured on the monotonic clock against a limit. The status line is built
 * from a snapshot's wall-clock poll times, last error, idle reason and agent version and state,
 * with error texts shortened and key values masked.
 */
#include "supervisor/status_board.h"

#include <gtest/gtest.h>
#include <time.h>

#include "testing/scoped_env.h"

namespace tavik::supervisor {
namespace {

using namespace std::chrono_literals;
using Loop = StatusSnapshot::Loop;
using apps::state::State;

// Only waiting, or a start-up or cycle busy for less than the limit, is healthy: 29 minutes passes
// while 30 already fails, and the not-started and ended phases fail whatever their busy time.
TEST(StatusBoardTest, HealthyWhileWaitingOrInAStartUpOrCycleYoungerThanTheLimit) {
  const base::MonoTime now = base::MonoTime{} + 10h;
  struct Case {
    Loop loop;
    base::Duration busy_for;
    bool healthy;
  };
  const Case cases[] = {
      {Loop::kWaiting, 5h, true},       {Loop::kCycling, 29min, true},
      {Loop::kCycling, 30min, false},   {Loop::kStarting, 1min, true},
      {Loop::kStarting, 31min, false},  {Loop::kNotStarted, 0s, false},
      {Loop::kEnded, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.loop));
    StatusSnapshot s;
    s.loop = c.loop;
    s.busy_since = now - c.busy_for;
    EXPECT_EQ(Healthy(s, now, kCycleHealthLimit), c.healthy);
  }
}

TEST(StatusBoardTest, FirstWordsCutsLongErrorsOnOneLine) {
  struct Case {
    std::string text;
    std::size_t words, chars;
    std::string want;
  };
  // Runs of blanks and line breaks collapse to single spaces and "..." marks any cut; the
  // character limit cuts at the last whole word if one fits ("abcdef" in 8) and inside a word
  // otherwise ("abcde" in 5); empty text stays empty.
  const Case cases[] = {
      {"short error", 10, 80, "short error"},
      {"a b c d e", 3, 80, "a b c..."},
      {"failed to send\nrequest   to api", 10, 80, "failed to send request to api"},
      {"abcdef ghijkl", 10, 8, "abcdef..."},
      {"abcdefghijkl", 10, 5, "abcde..."},
      {"", 10, 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FirstWords(c.text, c.words, c.chars), c.want);
  }
}

TEST(StatusBoardTest, StatusLineNamesTheLastAndNextPollAndTheAgent) {
  // The times are printed in local time, so the zone is fixed and tzset rereads TZ to make the
  // expected strings hold on any host.
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const base::SysTime t0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;
  StatusSnapshot waiting;
  waiting.loop = Loop::kWaiting;
  waiting.last_poll = t0;
  waiting.next_poll = t0 + 1h;
  waiting.agent_version = "1.2.3";
  waiting.agent_state = State::kRunning;

  StatusSnapshot failed = waiting;
  failed.last_poll_error =
      "failed to send request to api: Couldn't connect to server (7) while talking to "
      "http://127.0.0.1:9";
  failed.next_poll = t0 + 30s;
  // Without a version the agent reads "not installed", whatever its state.
  failed.agent_version.reset();

  StatusSnapshot cycling = waiting;
  cycling.loop = Loop::kCycling;
  // A cycling loop shows when polling began, from this wall-clock time, in place of the next poll.
  cycling.busy_since_wall = t0 + 1h;
  cycling.agent_state = State::kError;

  StatusSnapshot starting;
  starting.loop = Loop::kStarting;

  StatusSnapshot idle = waiting;
  idle.idle_reason = "another supervisor instance holds the lock";

  // Error texts that quote a key, whole or cut short by the file they come from.
  StatusSnapshot leaky = failed;
  // The key's value keeps only its last five characters: 17 characters give 12 stars followed by
  // "bcdef".
  leaky.last_poll_error = R"(400 Bad Request. Body: {"secret_key":"k0123456789abcdef"})";
  StatusSnapshot leaky_idle = idle;
  // A value cut off before its closing quote is masked in full: 11 characters give 11 stars.
  leaky_idle.idle_reason = R"(bad state '{"deployment_key":"D0123456789)";

  struct Case {
    const StatusSnapshot& s;
    std::string want;
  };
  // An idle reason replaces the whole line, and a poll error is cut after ten words ("failed"
  // through "server"), while the five-word 400 error is kept whole.
  const Case cases[] = {
      {waiting,
       "Last poll 2026-03-01 10:00:00 ok, next poll 2026-03-01 11:00:00; agent 1.2.3 Running"},
      {failed,
       "Last poll 2026-03-01 10:00:00 failed: failed to send request to api: Couldn't connect to "
       "server..., next poll 2026-03-01 10:00:30; agent not installed"},
      {cycling,
       "Last poll 2026-03-01 10:00:00 ok, polling since 2026-03-01 11:00:00; agent 1.2.3 Error"},
      {starting, "No poll yet, starting; agent not installed"},
      {idle, "Idle: another supervisor instance holds the lock"},
      {leaky,
       R"(Last poll 2026-03-01 10:00:00 failed: 400 Bad Request. Body: {"secret_key":"************bcdef"}, )"
       "next poll 2026-03-01 10:00:30; agent not installed"},
      {leaky_idle, R"(Idle: bad state '{"deployment_key":"***********)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(c.s), c.want);
  }
}

}  // namespace
}  // namespace tavik::supervisor
