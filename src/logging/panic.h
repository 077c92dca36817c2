// Crash reports for exceptions that escape a task. C++ has no recoverable panic: the equivalent is
// an exception leaving a task's body, which ends in std::terminate. The report is made by a
// terminate handler:
//   1. when forwarding is on for CRITICAL, an item of level "critical" with the exception's text
//      goes to the error-tracking client;
//   2. "<value>\n\n<stack trace>\n" is written to the standard error output in one write, where
//      the value is the exception's what(), "unknown exception" for other thrown types, or
//      "terminate called without an active exception";
//   3. a thread ends the process with status 5 after 3 seconds, in case step 4 hangs;
//   4. the error-tracking client is given time to send what it holds;
//   5. the process ends with status 3.
// Queued log entries are not flushed; the report goes to the standard error output only.
#pragma once

#include <concepts>
#include <utility>

namespace tavik::logging {

// Makes every std::terminate end with the report above: exceptions escaping a thread's function
// (std::thread, std::jthread) or a noexcept function, and direct calls. Idempotent and
// thread-safe; main calls it first thing.
void InstallPanicHandler();

// Runs `body` on the calling thread, as the outermost frame of a task's body:
//   std::jthread([this](std::stop_token st) { logging::LogIfPanic([&] { Loop(st); }); });
// Returns normally when `body` does. An exception escaping `body` never reaches the caller: it
// ends the process with the report above (status 3, or 5 when the client hangs). The stack trace
// shows the task from LogIfPanic outwards; frames between the throw and LogIfPanic are already
// unwound when the exception reaches it. Installs the handler when needed.
template <std::invocable F>
void LogIfPanic(F&& body) noexcept {
  InstallPanicHandler();
  std::forward<F>(body)();
}

}  // namespace tavik::logging
