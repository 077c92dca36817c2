/*
 * Makes crash reports from a terminate handler that InstallPanicHandler registers. The handler
 * takes the current exception's text, forwards it as a critical item when forwarding allows it,
 * and writes the text and a stack trace to standard error. It then waits for the error-tracking
 * client and ends the process with _exit. A detached guard thread limits that wait to three
 * seconds, ending with status 5 instead of 3.
 */
#include "logging/panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "logging/logger.h"

namespace tavik::logging {

namespace {

constexpr auto kClientGrace = std::chrono::seconds(3);
constexpr int kExitPanic = 3;
constexpr int kExitClientHung = 5;

// When backtrace_symbols cannot allocate its table, the raw frame addresses are printed instead;
// free on a null pointer does nothing.
std::string StackTrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  std::free(symbols);  // NOLINT: allocated by backtrace_symbols
  return out;
}

// Retries short writes and EINTR; any other error drops the rest of the text.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string PanicValue() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  try {
    // Rethrowing is the only way to reach the exception's type through an exception_ptr.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] void OnTerminate() {
  // A second thread terminating while the first reports waits for the first to end the process.
  static std::atomic<bool> reporting{false};
  if (reporting.exchange(true)) {
    for (;;) ::pause();
  }

  std::string value = PanicValue();
  std::string trace = StackTrace();
  if (isRollbarEnabled(LogLevel::kCritical)) CurrentErrorTracker()->Log("critical", value);
  WriteAll(STDERR_FILENO, value + "\n\n" + trace);

  try {
    std::thread([] {
      std::this_thread::sleep_for(kClientGrace);
      ::_exit(kExitClientHung);
    }).detach();
  } catch (...) {
    ::_exit(kExitPanic);  // without the guard thread the wait below could hang for ever
  }
  CurrentErrorTracker()->Wait();
  ::_exit(kExitPanic);
}

}  // namespace

void InstallPanicHandler() { std::set_terminate(OnTerminate); }

}  // namespace tavik::logging
