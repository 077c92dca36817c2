/*
 * Keeps the status board's loop phase, poll times and agent details current as the update loop
 * moves through start-up, cycles and exit. Starting installs an agent state observer and Ended
 * removes it. Each cycle's wall start time is stored by CycleStarted and published as the last
 * poll by CycleEnded.
 */
#include "daemon/loop_report.h"

#include <cstdlib>
#include <filesystem>

#include "apps/agent/agent.h"
#include "daemon/daemon_log.h"
#include "settings/settings.h"

namespace tavik::daemon {

namespace {

using Loop = supervisor::StatusSnapshot::Loop;

// Test-settings builds only: waits while the file TAVIK_TEST_HOLD_CYCLE_FILE names exists.
void HoldCycleForTests(std::stop_token stop) {
  // An empty setting means no hold.
  const std::string file = settings::TestSetting("TAVIK_TEST_HOLD_CYCLE_FILE");
  if (file.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  DaemonLog().Warning("Test hold: cycle held while {} exists", file);
  // Polls every 100 ms. An error from exists counts as absence and ends the hold, and a stop
  // request returns at once.
  while (std::filesystem::exists(file, ec)) {
    if (!base::RealClock().Sleep(std::chrono::milliseconds(100), stop)) return;
  }
  DaemonLog().Info("Test hold: cycle released");
}

}  // namespace

LoopReport::LoopReport(supervisor::Supervisor& s, base::Clock& clock) : s_(s), clock_(clock) {}

LoopReport::~LoopReport() {
  // This ensures the global agent observer never outlives the report.
  if (observing_) Ended();
}

void LoopReport::refreshAgent(supervisor::StatusSnapshot& snapshot) const {
  auto* agent =
      dynamic_cast<apps::agent::Agent*>(s_.State->GetAppByName(apps::agent::kName).get());
  // When no agent is stored, or the app is not an agent, the version is cleared and the state
  // shown is idle.
  if (agent == nullptr) {
    snapshot.agent_version.reset();
    snapshot.agent_state = apps::state::State::kIdle;
    return;
  }
  snapshot.agent_version = agent->GetVersion();
  snapshot.agent_state = agent->State();
}

void LoopReport::Starting() {
  // The observer holds only a weak pointer, so it neither keeps the board alive nor writes after
  // it is gone.
  std::weak_ptr<supervisor::StatusBoard> board = s_.Board;
  apps::agent::SetStateObserver([board](const std::string& version, apps::state::State state) {
    if (auto b = board.lock()) {
      b->Update([&](supervisor::StatusSnapshot& snap) {
        snap.agent_version = version;
        snap.agent_state = state;
      });
    }
  });
  observing_ = true;
  base::MonoTime now = clock_.SteadyNow();
  base::SysTime wall = clock_.Now();
  s_.Board->Update([&](supervisor::StatusSnapshot& snap) {
    snap.loop = Loop::kStarting;
    snap.busy_since = now;
    snap.busy_since_wall = wall;
  });
}

void LoopReport::Waiting() {
  supervisor::StatusSnapshot agent;
  // The agent is read before the board's lock is taken, as in CycleEnded.
  refreshAgent(agent);
  s_.Board->Update([&](supervisor::StatusSnapshot& snap) {
    snap.loop = Loop::kWaiting;
    snap.agent_version = agent.agent_version;
    snap.agent_state = agent.agent_state;
  });
}

void LoopReport::CycleStarted(std::stop_token stop) {
  base::MonoTime now = clock_.SteadyNow();
  // The wall time is kept so that CycleEnded can publish it as last_poll.
  cycle_started_ = clock_.Now();
  s_.Board->Update([&](supervisor::StatusSnapshot& snap) {
    snap.loop = Loop::kCycling;
    snap.busy_since = now;
    snap.busy_since_wall = cycle_started_;
  });
  HoldCycleForTests(stop);
}

void LoopReport::CycleEnded(const base::Error* failure, base::Duration next) {
  // Read before taking the board's lock: the agent's accessors take the agent's locks.
  supervisor::StatusSnapshot agent;
  refreshAgent(agent);
  // For example, with next at 30 s the board shows the next poll 30 s after this wall-clock
  // moment.
  base::SysTime due = clock_.Now() + std::chrono::duration_cast<base::SysTime::duration>(next);
  s_.Board->Update([&](supervisor::StatusSnapshot& snap) {
    snap.loop = Loop::kWaiting;
    snap.last_poll = cycle_started_;
    // A successful cycle clears any earlier error text.
    snap.last_poll_error = failure != nullptr ? failure->Message() : "";
    snap.next_poll = due;
    snap.agent_version = agent.agent_version;
    snap.agent_state = agent.agent_state;
  });
}

void LoopReport::Ended() {
  // The observer is cleared only if this report installed it.
  if (observing_) apps::agent::SetStateObserver(nullptr);
  observing_ = false;
  s_.Board->Update([](supervisor::StatusSnapshot& snap) { snap.loop = Loop::kEnded; });
}

}  // namespace tavik::daemon
