/*
 * Gives each namespace one Logger, formats its entries and queues them on a bounded queue. A
 * detached thread drains that queue into the current destination writer. Entries at or above the
 * forwarding level are also handed to the error tracker, at most once per 30 s for the same level
 * and message. All shared state lives in one Core, built on first use and never freed. Wait lets a
 * caller flush both the tracker and the queue before exit.
 */
#include "logging/logger.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "logging/rollbar_client.h"

namespace tavik::logging {

namespace {

// A namespace longer than this is shortened to kMaxNamespaceSize - 1 bytes, then right-aligned in
// an 8-column field.
constexpr std::size_t kMaxNamespaceSize = 8;
constexpr std::string_view kStrippedPrefix = "/s/internal/";  // fctMaxLen = 12 bytes
// The "path:line" field keeps only its last 40 bytes: a 52-byte one loses its first 12.
constexpr std::size_t kFctLineMaxLen = 40;
// Capacity of the queue; once it is full, Enqueue blocks the logging thread until the writer
// thread takes an entry.
constexpr std::size_t kOutputChannelSize = 1000;
// Level given to every Logger the registry creates.
constexpr LogLevel kCurrentLevel = LogLevel::kInfo;

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Retries short writes and EINTR so each line reaches the descriptor whole or the call fails.
  base::Status Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("write", errno));
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// Package-wide state: registry, queue, destination and the writer thread. Made on first use and
// never destroyed, so that threads still logging during process exit find it intact.
class Core {
 public:
  Core()
      : dest_(std::make_shared<FdWriter>(STDOUT_FILENO)),
        tracker_(std::make_shared<RollbarClient>()) {
    // This thread can start before main() blocks the exit signals for its signal thread, so it is
    // born with every signal blocked (a thread inherits the mask of its creator): process-directed
    // signals must never land here, not even before its first instruction.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // Detached: Core is never destroyed, so the thread's `this` stays valid for the process's
    // life.
    std::thread([this] { PrintLoop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Shared-lock lookup for the common case; on a miss, try_emplace under the exclusive lock lets
  // only one of two racing threads create the Logger. Loggers are never freed, so returned
  // references stay valid.
  Logger& Get(std::string_view ns) {
    {
      std::shared_lock lock(registry_mu_);
      auto it = loggers_.find(ns);
      if (it != loggers_.end()) return *it->second;
    }
    std::unique_lock lock(registry_mu_);
    auto [it, inserted] = loggers_.try_emplace(std::string(ns), nullptr);
    if (inserted) it->second = new Logger(std::string(ns), kCurrentLevel);
    return *it->second;
  }

  void Enqueue(std::string entry) {
    std::unique_lock lock(queue_mu_);
    not_full_.wait(lock, [this] { return queue_.size() < kOutputChannelSize; });
    queue_.push_back(std::move(entry));
    not_empty_.notify_one();
  }

  void SetDest(std::shared_ptr<Writer> dest) {
    std::unique_lock lock(dest_mu_);
    dest_ = std::move(dest);
  }

  base::Status EnableForwarding(std::string_view token, std::string_view environment,
                                LogLevel level) {
    // An empty token fails before anything changes: forwarding stays as it was.
    if (token.empty()) return base::Fail(base::KindError(errInvalidRollbarToken));
    std::unique_lock lock(fwd_mu_);
    tracker_->SetToken(std::string(token));
    tracker_->SetEnvironment(std::string(environment));
    rollbar_level_ = level;
    rollbar_enabled_ = true;
    return {};
  }

  bool Forwarding(LogLevel level) {
    std::shared_lock lock(fwd_mu_);
    return rollbar_enabled_ && level >= rollbar_level_;
  }

  std::shared_ptr<ErrorTracker> Tracker() {
    std::shared_lock lock(fwd_mu_);
    return tracker_;
  }

  // The client when forwarding covers `level`, else null; one look under the lock.
  std::shared_ptr<ErrorTracker> TrackerFor(LogLevel level) {
    std::shared_lock lock(fwd_mu_);
    if (!rollbar_enabled_ || level < rollbar_level_) return nullptr;
    return tracker_;
  }

  // False for an entry equal to one forwarded less than kRepeatWindow ago: a failure that repeats
  // (a cycle failing the same way at every poll) reaches the tracker at most once a window.
  bool FirstInWindow(LogLevel level, std::string_view message) {
    std::lock_guard lock(repeat_mu_);
    const base::MonoTime now =
        (repeat_clock_ != nullptr ? *repeat_clock_ : base::RealClock()).SteadyNow();
    std::string key = fmt::format("{}:{}", static_cast<int>(level), message);
    auto it = forwarded_.find(key);
    if (it != forwarded_.end() && now - it->second < kRepeatWindow) return false;
    // The history is bounded at kRepeatKeys: when full, expired keys are erased, and if all are
    // still recent, the whole history is dropped.
    if (forwarded_.size() >= kRepeatKeys) {
      std::erase_if(forwarded_, [now](const auto& e) { return now - e.second >= kRepeatWindow; });
      if (forwarded_.size() >= kRepeatKeys) forwarded_.clear();
    }
    forwarded_.insert_or_assign(std::move(key), now);
    return true;
  }

  void SetRepeatClock(base::Clock* clock) {
    std::lock_guard lock(repeat_mu_);
    repeat_clock_ = clock;
    // Times from the previous clock are not comparable with the new one, so the history is
    // discarded.
    forwarded_.clear();
  }

  void SetTracker(std::shared_ptr<ErrorTracker> tracker) {
    std::shared_ptr<ErrorTracker> old;
    {
      std::unique_lock lock(fwd_mu_);
      // A null tracker means a fresh default client. Forwarding is switched off and the level
      // reset, so RollbarEnable must run again.
      if (!tracker) tracker = std::make_shared<RollbarClient>();
      old = std::exchange(tracker_, std::move(tracker));
      rollbar_enabled_ = false;
      rollbar_level_ = LogLevel::kError;
    }
    {
      std::lock_guard lock(repeat_mu_);
      forwarded_.clear();
    }
    // `old` is released here, outside the lock: a client's destructor may join its sender.
  }

  // Flushes the tracker first, then polls every 20 ms (at least once) until the queue is empty and
  // no popped entry is still being written.
  void Wait() {
    Tracker()->Wait();
    std::unique_lock lock(queue_mu_);
    do {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lock.lock();
    } while (!queue_.empty() || writing_);
  }

  std::size_t Queued() {
    std::lock_guard lock(queue_mu_);
    return queue_.size();
  }

 private:
  void PrintLoop() {
    for (;;) {
      std::string entry;
      {
        std::unique_lock lock(queue_mu_);
        not_empty_.wait(lock, [this] { return !queue_.empty(); });
        entry = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so Wait never sees an empty queue while an entry is
        // still in flight.
        writing_ = true;
        not_full_.notify_one();
      }
      entry.push_back('\n');
      {
        // SetDest takes the exclusive lock, so a destination change waits for the write in
        // progress and never swaps the writer mid-line.
        std::shared_lock lock(dest_mu_);
        (void)dest_->Write(entry);  // a failed write is dropped; the next entry is tried
      }
      std::lock_guard lock(queue_mu_);
      writing_ = false;
    }
  }

  std::shared_mutex registry_mu_;
  std::map<std::string, Logger*, std::less<>> loggers_;

  std::mutex queue_mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::string> queue_;
  bool writing_ = false;

  std::shared_mutex dest_mu_;
  std::shared_ptr<Writer> dest_;

  std::shared_mutex fwd_mu_;
  bool rollbar_enabled_ = false;
  LogLevel rollbar_level_ = LogLevel::kError;
  std::shared_ptr<ErrorTracker> tracker_;

  // The shortest step of the update loop's back-off.
  static constexpr auto kRepeatWindow = std::chrono::seconds(30);
  static constexpr std::size_t kRepeatKeys = 256;
  std::mutex repeat_mu_;
  base::Clock* repeat_clock_ = nullptr;
  std::map<std::string, base::MonoTime, std::less<>> forwarded_;
};

Core& TheCore() {
  // A function-local static is initialised once even when several threads log first at the same
  // moment.
  static Core* core = new Core();
  return *core;
}

std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Keeps the fraction within 0..999 for a clock before the epoch, where % yields a negative
  // remainder.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // %Z puts the local zone's abbreviation first; the time is local, not UTC.
  std::size_t n = std::strftime(buf, sizeof(buf), "%Z %Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03d}", std::string_view(buf, n), ms);
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kCritical:
      return "CRITICAL";
  }
  // Reached only for a value outside the enumerators.
  return "UNKNOWN";
}

void Logger::AddPrefix(std::string prefix) {
  std::unique_lock lock(mu_);
  prefix_ = std::move(prefix);
}

std::string Logger::Namespace() const {
  std::shared_lock lock(mu_);
  return namespace_;
}

LogLevel Logger::Level() const {
  std::shared_lock lock(mu_);
  return level_;
}

std::string Logger::FormatEntry(LogLevel level, std::string_view file, unsigned line,
                                std::string_view message) const {
  std::string ns = Namespace();
  if (ns.size() > kMaxNamespaceSize) ns.resize(kMaxNamespaceSize - 1);

  std::string_view path = file;
  // The prefix is stripped only when something follows it, so a path equal to the prefix stays as
  // it is.
  if (path.size() > kStrippedPrefix.size() && path.starts_with(kStrippedPrefix)) {
    path.remove_prefix(kStrippedPrefix.size());
  }
  std::string where = fmt::format("{}:{}", path, line);
  if (where.size() >= kFctLineMaxLen) where.erase(0, where.size() - kFctLineMaxLen);

  // The prefix is written only during start-up, before other threads log.
  return fmt::format("{:>8} {} {:>40} {} {}{}", ns, LevelName(level).substr(0, 3), where,
                     TimeStamp(), prefix_, message);
}

void Logger::Push(LogLevel level, const std::source_location& loc, std::string_view message) {
  Core& core = TheCore();
  core.Enqueue(FormatEntry(level, loc.file_name(), loc.line(), message));
  // The tracker is fetched once under the lock, and the repeat window is consulted only for
  // entries forwarding covers, so suppressed or unforwarded entries never take up window slots.
  if (auto tracker = core.TrackerFor(level); tracker && core.FirstInWindow(level, message)) {
    tracker->Log(LevelName(level), message);
  }
}

Logger& GetLogger(std::string_view ns) { return TheCore().Get(ns); }

Logger& NewPackageLogger(std::string_view ns, std::string_view display_name) {
  Logger& log = GetLogger(ns);
  // Entries of this logger then read "[<pid>] <display name>: <message>".
  log.AddPrefix(fmt::format("[{}] {}: ", ::getpid(), display_name));
  return log;
}

void SetLoggerDest(std::shared_ptr<Writer> dest) { TheCore().SetDest(std::move(dest)); }

std::shared_ptr<Writer> StdoutWriter() { return std::make_shared<FdWriter>(STDOUT_FILENO); }

void Wait() { TheCore().Wait(); }

// Returns at once; the grace period only limits what the tracker still sends.
void StopErrorTracking(std::chrono::milliseconds grace) { TheCore().Tracker()->StopWithin(grace); }

std::size_t QueuedEntries() { return TheCore().Queued(); }

base::Status RollbarEnable(std::string_view token, std::string_view environment, LogLevel level) {
  return TheCore().EnableForwarding(token, environment, level);
}

bool isRollbarEnabled(LogLevel level) { return TheCore().Forwarding(level); }

std::shared_ptr<ErrorTracker> CurrentErrorTracker() { return TheCore().Tracker(); }

void SetErrorTracker(std::shared_ptr<ErrorTracker> tracker) {
  TheCore().SetTracker(std::move(tracker));
}

void SetForwardingClock(base::Clock* clock) { TheCore().SetRepeatClock(clock); }

}  // namespace tavik::logging
