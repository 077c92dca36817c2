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

  // The process's group, looked up while the process has not been reaped; afterwards the group
  // it was started in, since members of the group can outlive their leader. Fails with
  // "getpgid <pid>: <reason>".
  [[nodiscard]] base::Result<pid_t> ProcessGroup() const;

  // SIGKILL to the process alone; does nothing once it has been reaped. Fails with
  // "kill <pid>: <reason>".
  base::Status Kill();

  // SIGKILL to every process of group `pgid`. Fails with "killpg <pgid>: <reason>".
  static base::Status KillGroup(pid_t pgid);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  mutable std::mutex mu_;  // guards reaped_ and orders kill() before the reaping waitpid()
  bool reaped_ = false;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

}  // namespace tavik::apps::agent
