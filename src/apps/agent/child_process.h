// The running agent process as the supervisor holds it: started as the leader of its own process
// group, killed on cancellation, and waited for by exactly one watchdog thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::apps::agent {

// Thread-safe. The process id is never signalled once the process has been reaped, so a kill can
// never reach an unrelated process that was given the same id later.
class ChildProcess {
 public:
  // Starts `path` without arguments, with exactly the environment entries `env` ("NAME=value"),
  // standard input, output and error on /dev/null, the caller's working directory, no descriptor
  // but those three inherited, an empty signal mask and default signal handling, as the leader
  // of a new process group. When `cancel` is stopped (also before this returns) the process
  // receives SIGKILL. Fails with "fork/exec <path>: <reason>".
  [[nodiscard]] static base::Result<std::shared_ptr<ChildProcess>> Spawn(
      const std::string& path, const std::vector<std::string>& env, std::stop_token cancel);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // Blocks in the kernel until the process exits, ends (SIGKILL) what is left of its process
  // group, then reaps it. Returns its exit status (0 to 255), or -1 when a signal ended it or no
  // status is available. Call from one thread, once.
  int Wait();
  // After Wait: the signal that ended the process, 0 when none did.
  [[nodiscard]] int TermSignal() const;
  // Whether Wait has reaped the process.
  [[nodiscard]] bool Reaped() const;

  // SIGKILL to the process alone; does nothing once it has been reaped. Fails with
  // "kill <pid>: <reason>".
  base::Status Kill();

  // SIGKILL to every process of the process's group, looked up and signalled while the process
  // is not yet reaped (a zombie leader still holds the group's id); does nothing afterwards, when
  // the id may already name another process's group. Fails with "getpgid <pid>: <reason>" or
  // "killpg <pgid>: <reason>".
  base::Status KillGroup();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  mutable std::mutex mu_;  // guards reaped_ and orders kill() before the reaping waitpid()
  bool reaped_ = false;
  int term_signal_ = 0;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

}  // namespace tavik::apps::agent
