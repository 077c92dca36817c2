/*
 * Keeps one StatusSnapshot behind a mutex for the supervisor's status. Update applies a change,
 * passes the new snapshot to the listener and wakes every WaitFor caller, which re-check their
 * condition. The free functions judge health from the loop's phase and busy time. They also render
 * a one-line summary, with secrets masked before texts are shortened to whole words.
 */
#include "supervisor/status_board.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "settings/settings.h"
#include "utils/masking.h"

namespace tavik::supervisor {

namespace {

// When localtime_r fails, the raw count of seconds is printed instead. The 32-byte buffer holds
// the 19-character result.
std::string LocalTime(base::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return fmt::format("{}", secs);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

// A test value in milliseconds from the environment overrides kCycleHealthLimit.
base::Duration CycleHealthLimit() {
  return settings::TestDuration("TAVIK_TEST_CYCLE_HEALTH_LIMIT_MS").value_or(kCycleHealthLimit);
}

// Waiting is always healthy. Starting or cycling is healthy only while busy for less than the
// limit: with a 10-minute limit, busy for 11 minutes gives false. Not started and ended are
// unhealthy.
bool Healthy(const StatusSnapshot& s, base::MonoTime now, base::Duration cycle_limit) {
  switch (s.loop) {
    case StatusSnapshot::Loop::kWaiting:
      return true;
    case StatusSnapshot::Loop::kStarting:
    case StatusSnapshot::Loop::kCycling:
      return now - s.busy_since < cycle_limit;
    case StatusSnapshot::Loop::kNotStarted:
    case StatusSnapshot::Loop::kEnded:
      return false;
  }
  // Reached only for a value outside the enum.
  return false;
}

// Words split on space, tab, CR and LF are rejoined with single spaces. Output stops at max_words,
// or before a word whose addition (with its separator) would exceed max_chars, and then "..." is
// appended. Example: "a  bb\tccc" with max_words 2 gives "a bb...". Text that fits is returned
// without "...".
std::string FirstWords(std::string_view text, std::size_t max_words, std::size_t max_chars) {
  std::string out;
  std::size_t words = 0;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    std::string_view word = text.substr(start, i - start);
    std::size_t need = word.size() + (out.empty() ? 0 : 1);
    if (words == max_words || out.size() + need > max_chars) {
      if (out.empty()) out = std::string(word.substr(0, max_chars));  // one overlong word
      return out + "...";
    }
    if (!out.empty()) out += ' ';
    out += word;
    ++words;
  }
  return out;
}

std::string StatusLine(const StatusSnapshot& s) {
  // Error texts may quote a request or an answer: their secrets are masked as in the status
  // file, before the text is cut.
  if (!s.idle_reason.empty()) {
    // A non-empty idle reason replaces the whole line.
    return "Idle: " + FirstWords(utils::MaskSensitive(s.idle_reason), 20, 160);
  }
  std::string line;
  if (s.last_poll) {
    line = "Last poll " + LocalTime(*s.last_poll);
    line += s.last_poll_error.empty()
                ? " ok"
                : " failed: " + FirstWords(utils::MaskSensitive(s.last_poll_error));
  } else {
    line = "No poll yet";
  }
  switch (s.loop) {
    case StatusSnapshot::Loop::kNotStarted:
    case StatusSnapshot::Loop::kStarting:
      line += ", starting";
      break;
    case StatusSnapshot::Loop::kCycling:
      line += ", polling since " + LocalTime(s.busy_since_wall);
      break;
    case StatusSnapshot::Loop::kWaiting:
      if (s.next_poll) line += ", next poll " + LocalTime(*s.next_poll);
      break;
    case StatusSnapshot::Loop::kEnded:
      line += ", update loop ended";
      break;
  }
  if (s.agent_version) {
    line += "; agent ";
    // The agent version is shortened to its first word, at most 40 characters. An empty version is
    // left out, while a missing one reads "not installed".
    if (!s.agent_version->empty()) line += FirstWords(*s.agent_version, 1, 40) + " ";
    line += apps::state::String(s.agent_state);
  } else {
    line += "; agent not installed";
  }
  return line;
}

StatusSnapshot StatusBoard::Get() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

// The listener runs while mu_ is held, so listeners see the updates one at a time in order.
void StatusBoard::Update(const std::function<void(StatusSnapshot&)>& change) {
  std::lock_guard lock(mu_);
  change(snapshot_);
  if (listener_) listener_(snapshot_);
  changed_.notify_all();
}

void StatusBoard::SetListener(Listener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

// Returns true once `done` holds, checked under the lock at the start and after each notification.
// It returns false when `stop` is requested first.
bool StatusBoard::WaitFor(std::stop_token stop,
                          const std::function<bool(const StatusSnapshot&)>& done) const {
  std::unique_lock lock(mu_);
  return changed_.wait(lock, stop, [&] { return done(snapshot_); });
}

}  // namespace tavik::supervisor
