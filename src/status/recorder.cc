/*
 * Keeps the status document in memory and writes it to its file on request. The Record methods
 * only replace parts of the document under mu_, and Flush serialises it and writes the file. Two
 * mutexes split the work: write_mu_ is held across the whole write so writes land in order, while
 * mu_ guards the document and is held only while it is turned into text, so recording callers
 * never wait on the disk.
 */
#include "status/recorder.h"

#include "utils/files.h"

namespace tavik::status {

StatusRecorder::StatusRecorder(std::string path, base::Clock& clock, int pid, std::string version)
    : path_(std::move(path)), clock_(clock) {
  doc_.pid = pid;
  doc_.version = std::move(version);
}

void StatusRecorder::AdoptPrevious() {
  auto text = utils::ReadFromFile(path_);
  if (!text) return;
  auto previous = ParseStatusDocument(*text);
  // Only the last upgrade attempt is carried over; an unreadable or unparsable previous document,
  // or one without an attempt, leaves this one untouched.
  if (!previous || !previous->upgrade.last_attempt) return;
  UpgradeAttempt attempt = *previous->upgrade.last_attempt;
  std::lock_guard lock(mu_);
  // Both the previous process (a self-upgrade in progress) and a start after a hand-over read
  // "in progress": only this process's own version has evidently taken over.
  if (attempt.outcome == kUpgradeInProgress && attempt.version == doc_.version) {
    attempt.outcome = std::string(kUpgradeConfirmed);
  }
  doc_.upgrade.last_attempt = std::move(attempt);
}

void StatusRecorder::RecordPoll(PollRecord poll) {
  std::lock_guard lock(mu_);
  doc_.poll = std::move(poll);
}

void StatusRecorder::RecordAgent(std::optional<AgentRecord> agent) {
  std::lock_guard lock(mu_);
  doc_.agent = std::move(agent);
}

void StatusRecorder::RecordUpgradeAttempt(UpgradeAttempt attempt) {
  {
    // mu_ is released before Flush, which takes write_mu_ and then mu_ itself; calling it with mu_
    // still held would block on a mutex this thread already owns.
    std::lock_guard lock(mu_);
    doc_.upgrade.last_attempt = std::move(attempt);
  }
  (void)Flush();
}

void StatusRecorder::RecordFailedUpgrades(std::map<std::string, int> counts) {
  std::lock_guard lock(mu_);
  doc_.upgrade.failed_counts = std::move(counts);
}

base::Status StatusRecorder::Flush() {
  std::lock_guard write(write_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    // After Close, Flush returns success without writing anything.
    if (closed_) return {};
    doc_.written_at = clock_.Now();
    text = ToJSON(doc_).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  text += '\n';
  return utils::AtomicWriteToFile(text, path_);
}

void StatusRecorder::Close() {
  // Taking write_mu_ first makes Close wait for a write already under way, so none can start or
  // still be running once it returns.
  std::lock_guard write(write_mu_);
  std::lock_guard lock(mu_);
  closed_ = true;
}

// Returns a copy taken under mu_, so the caller can read it while recording continues.
StatusDocument StatusRecorder::Snapshot() const {
  std::lock_guard lock(mu_);
  return doc_;
}

}  // namespace tavik::status
