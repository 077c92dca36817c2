// The update loop's agent restarts: after a change of the agent's environment variables, and
// after a crash with a delay that doubles with the number of recent crashes.
//
// AgentT is the agent's kind; it offers EnvChanged(), ClearEnvChanged(), NeedsRestart(),
// ClearNeedsRestart(), GetCrashCount(), LastCrash(), Stop(stop, force) and Start(stop) ->
// base::Status, each safe to call from the update loop's thread while the agent's watchdog runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/format.h"
#include "daemon/daemon_log.h"
#include "settings/settings.h"

namespace tavik::daemon {

// The wait before restarting an agent after its `crashes`-th recent crash: 2^crashes seconds, at
// most 30 s (1..5 give 2, 4, 8, 16, 30 s).
[[nodiscard]] inline base::Duration CrashRestartDelay(int crashes) {
  constexpr int kCapSeconds = 30;
  int n = std::clamp(crashes, 0, 5);
  return std::chrono::seconds(std::min(1 << n, kCapSeconds));
}

// Restarts `agent` (may be null) when its environment variables changed, so that the new values
// apply. A failed start is logged; the cycle goes on.
template <typename AgentT>
void BounceAgentIfEnvChanged(AgentT* agent, std::stop_token stop) {
  if (agent == nullptr || !agent->EnvChanged()) return;
  logging::Logger& log = DaemonLog();
  log.Info("Agent EnvVars changed, bouncing agent to apply new values");
  agent->Stop(stop, false);
  agent->ClearEnvChanged();
  if (auto st = agent->Start(stop); !st) {
    log.Error("Failed to restart agent after EnvVars change: {}", st.error());
  } else {
    log.Info("Agent successfully restarted with new EnvVars");
  }
}

// The wait before restarting an agent after its `crashes`-th recent crash (CrashRestartDelay; a
// test-settings build takes every wait from TAVIK_TEST_CRASH_RESTART_DELAY_MS when it is set, so
// that end-to-end tests reach a crash loop in seconds).
[[nodiscard]] inline base::Duration CrashRestartWait(int crashes) {
  return settings::TestDuration("TAVIK_TEST_CRASH_RESTART_DELAY_MS")
      .value_or(CrashRestartDelay(crashes));
}

// When the restart of `agent` (may be null) after its last crash is due: the crash's time plus
// its delay. Nothing when no restart is pending. AgentT also offers LastCrash() ->
// std::optional<base::MonoTime>, on the clock the restarts wait on.
template <typename AgentT>
[[nodiscard]] std::optional<base::MonoTime> CrashRestartDue(const AgentT* agent) {
  if (agent == nullptr || !agent->NeedsRestart()) return std::nullopt;
  std::optional<base::MonoTime> crashed = agent->LastCrash();
  if (!crashed) return std::nullopt;
  return *crashed + CrashRestartWait(agent->GetCrashCount());
}

// Restarts `agent` (may be null) after a crash reported by its watchdog, once the crash delay has
// passed on `clock` since the crash. The restart needs no answer of the backend: the update loop
// calls this when the delay is over, whether cycles succeed or not. A wait that remains blocks
// the caller's thread; cancellation through `stop` cuts it short and skips the restart. A failed
// start is logged.
template <typename AgentT>
void RestartAgentAfterCrash(AgentT* agent, std::stop_token stop, base::Clock& clock) {
  std::optional<base::MonoTime> due = CrashRestartDue(agent);
  if (!due) return;
  logging::Logger& log = DaemonLog();
  int crashes = agent->GetCrashCount();
  log.Info("Agent crashed, waiting {} before restart (attempt {}/5)",
           base::FormatDuration(CrashRestartWait(crashes)), crashes + 1);
  if (!clock.Sleep(std::max(base::Duration::zero(), *due - clock.SteadyNow()), stop)) return;
  if (stop.stop_requested()) return;
  agent->ClearNeedsRestart();
  if (auto st = agent->Start(stop); !st) {
    log.Error("Failed to restart agent after crash: {}", st.error());
  } else {
    log.Info("Agent successfully restarted after crash");
  }
}

}  // namespace tavik::daemon
