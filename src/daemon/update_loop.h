// The update loop: waits for a reason to poll (the first tick after start-up, the interval ticker,
// a force-update signal) and runs one cycle per wake-up: reload the state, register when needed,
// ask the backend for the configuration, carry out its instructions, report the status and set
// the next interval (the backend's, clamped to 30..3600 s, or the back-off after a failure). Its
// timing decisions are the timing core's (timing_core.h), driven here with the Supervisor's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal_queue.h"
#include "daemon/cycle_steps.h"
#include "daemon/loop_report.h"
#include "daemon/timing_core.h"
#include "supervisor/supervisor.h"

namespace tavik::daemon {

// What ended a wait of the loop.
enum class WakeUp { kCancelled, kFirstTick, kTick, kForceUpdate };

// One update loop over a Supervisor. Its clock is the Supervisor's (Clock()).
//
// Threading: every member runs on one thread, the loop's, but the keeper (keepAgent, on a thread
// of its own from Initialize to Shutdown), which works on the applications only under apps_mu_
// as the cycle does; the force-update queue and the crash kick are the parts other threads touch
// (through their own locks). The Supervisor must outlive the loop.
class UpdateLoop {
 public:
  struct Options {
    // The steps other parts carry out; default SupervisorSteps(s).
    std::unique_ptr<CycleSteps> steps;
    // The error-tracking access token; default secrets::RollbarToken().
    std::optional<std::string> rollbar_token;
  };

  // Uses s.ForceUpdateChan as the force-update queue, making one of kForceUpdateCapacity when it
  // is null.
  explicit UpdateLoop(supervisor::Supervisor& s);
  UpdateLoop(supervisor::Supervisor& s, Options options);
  ~UpdateLoop();
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

  // Start-up: starts the installed agent on its stored instruction (StartInstalledAgent of the
  // steps), migrates an old registration, registers when there is no ID (failures are only
  // logged), switches error forwarding on at ERROR for the state's environment, creates and
  // watches {home}/watched_files for update.txt, arms the first tick and a 300 s ticker.
  // Fails only when forwarding cannot be switched on (an empty token: "invalid rollbar token");
  // nothing after that step has happened then.
  [[nodiscard]] base::Status Initialize(std::stop_token stop);

  // Blocks until the next wake-up: the first tick (once, right after Initialize), a
  // force-update signal, the ticker or cancellation, and sets the request reason from it.
  // Sleeps in the kernel meanwhile. After a failed cycle only the trigger file cuts the wait
  // short: other signals are dropped (logged), the back-off's own cycle serves them. (A crashed
  // agent is restarted by the keeper thread once its crash delay is over: no cycle.)
  [[nodiscard]] WakeUp Wait(std::stop_token stop);

  // One cycle. Never fails: failures are logged and end the cycle with the back-off (or the
  // backend's longer Retry-After, at most 3600 s). A failed cycle drops the force-update signals
  // queued meanwhile, so that the next poll waits for the back-off, unless the trigger file was
  // created meanwhile: one signal then stays.
  void RunCycle(std::stop_token stop);

  // Wait, then RunCycle unless cancelled. Returns false once cancelled.
  bool Step(std::stop_token stop);

  // Logs the start, runs Initialize and then Step until cancelled. Returns Initialize's error
  // (logged as "Error initializing updater: ...") or success after cancellation. Stops the
  // watcher and logs "Exiting UpdateLoop!" on the way out.
  [[nodiscard]] base::Status Run(std::stop_token stop);

  // Stops the file watcher (joining its thread) and logs "Exiting UpdateLoop!".
  // Idempotent after the first call.
  void Shutdown();

  // For tests and diagnostics; only on the loop's thread or while it does not run.
  [[nodiscard]] std::string_view RequestReason() const { return request_reason_; }
  [[nodiscard]] int FailedSyncCount() const { return timing_.FailedSyncCount(); }
  // The ticker's current period (the interval until the next tick).
  [[nodiscard]] std::optional<base::Duration> Interval() const;

 private:
  // The duplicate-agent check and the agent's restarts, with or without an answer. Under
  // apps_mu_.
  void repairAgent(std::stop_token stop);
  // The agent's crash restarts wait for no cycle: a request to a backend that does not answer
  // takes up to its time-out. The keeper thread restarts a crashed agent once its crash delay is
  // over, woken by the agent's crash (crashObserver) and by the delay's end; it ends with `stop`
  // or Shutdown.
  void startKeeper(std::stop_token stop);
  void keepAgent(std::stop_token stop);
  [[nodiscard]] std::function<void()> crashObserver();
  void failure(const base::Error& error);
  void success(int64_t next_request_interval);
  // Hands the queued force-update signals to the timing core.
  void takeSignals();
  void onSignal();
  // Records the cycle's outcome in the status document (status_keeping.cc); `error` is null
  // after a successful cycle.
  void recordPoll(const base::Error* error, base::Duration interval);
  void reloadState();
  void recoverSupervisorID(int64_t id);
  void watchFile(std::stop_token stop, const std::string& dir_name, std::string_view file_name);

  supervisor::Supervisor& s_;
  base::Clock& clock_;
  std::shared_ptr<base::SignalQueue> force_update_;
  std::unique_ptr<CycleSteps> steps_;
  std::string rollbar_token_;
  LoopReport report_;

  // Restarted by Initialize; cycles run before it (tests) use the one made with the loop.
  TimingCore timing_;
  bool ticking_ = false;  // Initialize armed the ticker
  std::jthread watcher_;
  // Held by whichever thread works on the applications (the cycle's synchronisation and repairs,
  // the keeper's restarts), so that a restart never meets a version change half-way.
  std::mutex apps_mu_;
  struct CrashKick {
    std::mutex mu;
    std::condition_variable_any cv;
    bool crashed = false;
  };
  // Shared with the agent's crash observer, which may outlive the loop.
  std::shared_ptr<CrashKick> kick_ = std::make_shared<CrashKick>();
  std::jthread keeper_;
  bool shut_down_ = false;
  std::string request_reason_{kReasonStarting};
  base::SysTime cycle_started_;
  // Set by the file watcher's thread when the trigger file appears, before its signal is queued;
  // the next signal taken from the queue is then the trigger file's.
  std::atomic<bool> external_trigger_{false};
  // The trigger file asked for a poll since the last cycle began: the operator's retry of held
  // instructions.
  bool operator_retry_ = false;
};

}  // namespace tavik::daemon
