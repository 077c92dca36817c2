// Leveled, namespaced loggers. An entry is formatted completely on the calling thread (fixed-width
// header, time stamp, prefix, message) and handed through a bounded queue of 1000 entries to one
// writer thread, which writes each entry as one line to the current destination. Entries at or
// above a chosen level can also be forwarded to the error-tracking service (RollbarEnable).
//
//   logging::Logger& log = logging::GetLogger("service");
//   log.AddPrefix(fmt::format("[{}] Service: ", getpid()));
//   log.Info("Starting service");
//   log.Error("Failed to cleanup old service: {}", err);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "logging/error_tracker.h"

namespace tavik::logging {

enum class LogLevel : uint8_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kCritical = 4 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
[[nodiscard]] std::string_view LevelName(LogLevel level);

// A format string together with the source location of the statement that logs it.
template <typename... Args>
struct FormatLoc {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// Without arguments the format is printed literally, so it is not checked as a format.
template <>
struct FormatLoc<> {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatLoc(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
  std::string_view fmt;
  std::source_location loc;
};

// Where the writer thread writes entries. Write receives one whole line (entry + "\n").
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view line) = 0;
};

class Logger {
 public:
  Logger(std::string ns, LogLevel level) : namespace_(std::move(ns)), level_(level) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces the prefix printed after the time stamp. Called once at start-up, before other
  // threads use the logger.
  void AddPrefix(std::string prefix);

  template <typename... Args>
  void Debug(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(LogLevel::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(LogLevel::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warning(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(LogLevel::kWarning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(LogLevel::kError, f, std::forward<Args>(args)...);
  }

  [[nodiscard]] std::string Namespace() const;
  [[nodiscard]] LogLevel Level() const;

  // Builds the complete line for an entry (without the trailing line feed). Exposed for tests.
  [[nodiscard]] std::string FormatEntry(LogLevel level, std::string_view file, unsigned line,
                                        std::string_view message) const;

 private:
  template <typename... Args>
  void Log(LogLevel level, const FormatLoc<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (level < Level()) return;
    if constexpr (sizeof...(Args) == 0) {
      Push(level, f.loc, f.fmt);
    } else {
      Push(level, f.loc, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)));
    }
  }
  void Push(LogLevel level, const std::source_location& loc, std::string_view message);

  mutable std::shared_mutex mu_;
  std::string namespace_;
  LogLevel level_;
  std::string prefix_;
};

// The logger of a namespace; made and registered on first use. The logger lives for the whole
// process. Thread-safe.
Logger& GetLogger(std::string_view ns);

// The logger of a package: GetLogger(ns) with the prefix "[<pid>] <display_name>: ". Each package
// makes its logger once, in a namespace-scope static of one of its .cc files.
Logger& NewPackageLogger(std::string_view ns, std::string_view display_name);

// Every entry written from now on goes to `dest`. Thread-safe; an entry is written whole to one
// destination.
void SetLoggerDest(std::shared_ptr<Writer> dest);

// A writer over the standard output.
std::shared_ptr<Writer> StdoutWriter();

// Blocks until the error-tracking client has sent what it holds, then until the queue is empty and
// the writer thread has written what it took. Takes at least 20 ms.
void Wait();

// The process is stopping: error tracking may deliver what it holds for `grace` more, and sends
// nothing after that (ErrorTracker::StopWithin), so that Wait, and with it the stop, ends within
// `grace` whatever the tracking service does. Thread-safe; returns at once.
void StopErrorTracking(std::chrono::milliseconds grace);

// Returned by RollbarEnable for an empty token.
inline constexpr base::ErrorKind errInvalidRollbarToken{"invalid rollbar token"};

// Switches forwarding on: from now on every entry at or above `level` is also handed to the
// error-tracking client (the message without the header, the level name in capitals; an entry
// equal to one handed over less than 30 s before, the shortest back-off step, is not), and crash
// reports (LogIfPanic) when `level` is at most CRITICAL. Gives the client the token (a secret,
// never logged) and the environment name; the product's client reads its endpoint now
// (TAVIK_ROLLBAR_ENDPOINT, else the build setting). An empty token returns
// errInvalidRollbarToken and changes nothing. Thread-safe.
[[nodiscard]] base::Status RollbarEnable(std::string_view token, std::string_view environment,
                                         LogLevel level);

// True when forwarding is on and `level` is at least the forwarding level. Thread-safe.
[[nodiscard]] bool isRollbarEnabled(LogLevel level);

// The error-tracking client entries are forwarded to: the product's RollbarClient unless
// replaced. Thread-safe.
[[nodiscard]] std::shared_ptr<ErrorTracker> CurrentErrorTracker();

// Replaces the error-tracking client (tests, or an embedding program; null means a fresh
// RollbarClient) and switches forwarding off until the next RollbarEnable. The previous client is
// released once no entry uses it any more. Thread-safe.
void SetErrorTracker(std::shared_ptr<ErrorTracker> tracker);

// The clock the 30 s between equal forwarded entries are measured on (tests); null: the real
// clock. Forgets the entries forwarded so far, as SetErrorTracker does.
void SetForwardingClock(base::Clock* clock);

// Number of entries waiting in the queue.
[[nodiscard]] std::size_t QueuedEntries();

}  // namespace tavik::logging
