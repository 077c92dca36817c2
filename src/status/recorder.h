// Keeps the service's status document in memory and writes it to status.json, atomically and only
// when asked: once at the end of every update cycle and at every change of the agent's process.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "status/status_document.h"

namespace tavik::status {

// Thread-safe: the update loop records polls and upgrade attempts, the agent's watchdog threads
// record process changes. Writes are serialised, so the file always holds the newest document
// that was written. Made by the service once it holds the single-instance lock and closed before
// it releases it, so that only one process writes the file at a time.
class StatusRecorder {
 public:
  // `path` is the document's file; `pid` and `version` identify the writing process. `clock`
  // must outlive the recorder.
  StatusRecorder(std::string path, base::Clock& clock, int pid, std::string version);

  // Takes over from the document the previous service left at `path` (if any) what outlives a
  // restart: the last self-upgrade attempt. An attempt at this process's own version that was
  // still in progress has evidently taken over, and becomes "confirmed". Nothing is written.
  void AdoptPrevious();

  // Records the cycle that just ended. Nothing is written until Flush.
  void RecordPoll(PollRecord poll);
  // Replaces what is known of the agent's process (nullopt: no agent).
  void RecordAgent(std::optional<AgentRecord> agent);
  // Records the start or the outcome of a self-upgrade attempt and writes the document at once
  // (the attempt may end with this process).
  void RecordUpgradeAttempt(UpgradeAttempt attempt);
  // Replaces the failed take-over counts.
  void RecordFailedUpgrades(std::map<std::string, int> counts);

  // Writes the document to the file (AtomicWriteToFile: permissions 0600, old or new content
  // whole). Errors are those of the write; nothing is written after Close.
  [[nodiscard]] base::Status Flush();
  // No write happens after this returns (a write in progress completes first).
  void Close();

  [[nodiscard]] StatusDocument Snapshot() const;
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  base::Clock& clock_;
  std::mutex write_mu_;  // serialises writes; taken before mu_
  mutable std::mutex mu_;
  StatusDocument doc_;
  bool closed_ = false;
};

}  // namespace tavik::status
