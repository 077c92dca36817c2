// What the running service is doing, in one small snapshot: the update loop's phase, the last
// poll and its outcome, the next poll, and the agent's version and state. The update loop and the
// agent write it (through Supervisor::Board); the service manager's status line and watchdog
// read it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "apps/state/state.h"
#include "base/clock.h"

namespace tavik::supervisor {

// The longest a single cycle (or the loop's start-up) may run before the loop counts as hung. The
// longest legitimate cycle (downloads, the take-over wait, agent restarts) is far shorter.
inline constexpr std::chrono::minutes kCycleHealthLimit{30};

// kCycleHealthLimit; test-settings builds take TAVIK_TEST_CYCLE_HEALTH_LIMIT_MS from the
// environment instead when it holds a positive number of milliseconds.
[[nodiscard]] base::Duration CycleHealthLimit();

struct StatusSnapshot {
  enum class Loop {
    kNotStarted,  // the update loop has not been started (yet)
    kStarting,    // start-up: registration, error forwarding, trigger watch
    kWaiting,     // waiting for the next wake-up
    kCycling,     // running one cycle
    kEnded,       // returned (cancelled or failed start-up)
  };
  Loop loop = Loop::kNotStarted;
  // When the current start-up or cycle began (kStarting, kCycling): monotonic for the health
  // check, wall clock for operators.
  base::MonoTime busy_since{};
  base::SysTime busy_since_wall{};

  // The last finished cycle: when it began, and its failure ("" when it succeeded).
  std::optional<base::SysTime> last_poll;
  std::string last_poll_error;
  // When the next cycle is due, set when a cycle ends.
  std::optional<base::SysTime> next_poll;

  // The agent, when the state holds one.
  std::optional<std::string> agent_version;
  apps::state::State agent_state = apps::state::State::kIdle;

  // Why the service does nothing although it runs (another instance holds the lock, ...); empty
  // otherwise.
  std::string idle_reason;
};

// True while the update loop is alive and not stuck: waiting for its next wake-up, or in a
// start-up or cycle that began less than `cycle_limit` before `now`.
[[nodiscard]] bool Healthy(const StatusSnapshot& s, base::MonoTime now, base::Duration cycle_limit);

// One line for operators (systemd's STATUS=), e.g.
//   "Last poll 2026-03-01 10:00:00 ok, next poll 2026-03-01 11:00:00; agent 1.2.3 Running"
//   "Last poll 2026-03-01 10:00:00 failed: failed to send request to api: ..., next poll ...; ..."
//   "Polling since 2026-03-01 10:00:00 (last poll ... ok); agent not installed"
// Times are local. The error is cut to its first words, its secrets masked (utils::MaskSensitive).
// Never holds a line feed.
[[nodiscard]] std::string StatusLine(const StatusSnapshot& s);

// The error's first `max_words` words (at most `max_chars` characters), with "..." when cut, on
// one line.
[[nodiscard]] std::string FirstWords(std::string_view text, std::size_t max_words = 10,
                                     std::size_t max_chars = 80);

// The shared snapshot. Thread-safe: the update loop, the agent's watchdog threads and the
// service's watchdog use it at the same time. Lives as long as the Supervisor that holds it.
class StatusBoard {
 public:
  using Listener = std::function<void(const StatusSnapshot&)>;

  [[nodiscard]] StatusSnapshot Get() const;

  // Applies `change` to the snapshot, then calls the listener with the result. Both run under the
  // board's lock, so listeners see the changes in order; neither may call back into the board.
  void Update(const std::function<void(StatusSnapshot&)>& change);

  // Called after every Update from then on; an empty function removes it.
  void SetListener(Listener listener);

  // Blocks until `done` holds for the snapshot (tested now and after every Update) or `stop` is
  // requested. True when it holds. `done` runs under the board's lock.
  bool WaitFor(std::stop_token stop, const std::function<bool(const StatusSnapshot&)>& done) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  StatusSnapshot snapshot_;
  Listener listener_;
};

}  // namespace tavik::supervisor
