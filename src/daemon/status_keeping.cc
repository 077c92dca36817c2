/*
 * Keeps the status document in step with the update loop. OpenStatusFile makes this process's
 * recorder, RecordCycle records each ended cycle with the agent's state, and WatchAgentStatus
 * makes the agent's own process changes reach the file at once. Each write goes through Write,
 * which logs a failed flush instead of passing it on.
 */
#include "daemon/status_keeping.h"

#include <unistd.h>

#include <filesystem>

#include "apps/agent/agent.h"
#include "daemon/daemon_log.h"
#include "daemon/update_loop.h"
#include "state/version.h"
#include "utils/masking.h"

namespace tavik::daemon {

namespace {

apps::agent::Agent* StoredAgent(supervisor::Supervisor& s) {
  // Null both when no app has that name and when the stored app is not an Agent.
  return dynamic_cast<apps::agent::Agent*>(s.State->GetAppByName(apps::agent::kName).get());
}

void Write(status::StatusRecorder& recorder) {
  if (auto st = recorder.Flush(); !st) {
    DaemonLog().Warning("Could not write the status file: {}", st.error());
  }
}

}  // namespace

std::shared_ptr<status::StatusRecorder> OpenStatusFile(const settings::HomeLayout& home,
                                                       base::Clock& clock) {
  auto recorder = std::make_shared<status::StatusRecorder>(
      home.StatusFile(), clock, static_cast<int>(::getpid()), std::string(state::Version));
  recorder->AdoptPrevious();
  return recorder;
}

void WatchAgentStatus(supervisor::Supervisor& s) {
  auto* agent = StoredAgent(s);
  if (agent == nullptr || !s.StatusFile) return;
  // The lambda holds its own copy of the shared pointer, so the recorder outlives a later reset of
  // s.StatusFile.
  agent->SetStatusObserver([recorder = s.StatusFile](const status::AgentRecord& record) {
    recorder->RecordAgent(record);
    Write(*recorder);
  });
}

void RecordCycle(supervisor::Supervisor& s, status::PollRecord poll) {
  if (!s.StatusFile) return;
  s.StatusFile->RecordPoll(std::move(poll));
  auto* agent = StoredAgent(s);
  // Recording nullopt when no agent is stored clears any earlier agent record.
  s.StatusFile->RecordAgent(agent != nullptr ? std::optional(agent->StatusRecord())
                                             : std::nullopt);
  // The agent object may be new (a reload after the credentials were set).
  WatchAgentStatus(s);
  Write(*s.StatusFile);
}

void UpdateLoop::recordPoll(const base::Error* error, base::Duration interval) {
  status::PollRecord poll;
  poll.time = cycle_started_;
  poll.reason = request_reason_;
  poll.ok = error == nullptr;
  if (error != nullptr) poll.error = utils::MaskSensitive(error->Message());
  // Truncates toward zero: 1.9 s is recorded as 1.
  poll.interval_seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  // Wall-clock time, unlike the monotonic time TimingCore runs on, so that the document shows a
  // real time.
  poll.next_due = clock_.Now() + std::chrono::duration_cast<base::SysTime::duration>(interval);
  RecordCycle(s_, std::move(poll));
}

}  // namespace tavik::daemon
