// The list of the host's processes, as the supervision of the agent and the start-up clean-up of
// orphaned supervisors need it: id, executable name, creation time and process group.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik::platform {

// A snapshot of one process, taken when the list was read. The process may have ended since.
class Process {
 public:
  Process(int pid, std::string name, std::chrono::system_clock::time_point create_time, int pgid)
      : pid_(pid), name_(std::move(name)), create_time_(create_time), pgid_(pgid) {}

  [[nodiscard]] int Pid() const { return pid_; }
  // The file name of the process's executable without its directory, in full (not the
  // 15-character kernel name): "TavikSupervisorService", "tavik-agent". For processes without an
  // executable (kernel threads, zombies) the kernel's name of the process.
  [[nodiscard]] const std::string& Name() const { return name_; }
  // When the process was started, to the kernel clock tick (usually 10 ms; the boot time it is
  // counted from has whole seconds).
  [[nodiscard]] std::chrono::system_clock::time_point CreateTime() const { return create_time_; }
  // The id of the process group the process belongs to.
  [[nodiscard]] int Pgid() const { return pgid_; }

 private:
  int pid_;
  std::string name_;
  std::chrono::system_clock::time_point create_time_;
  int pgid_;
};

// Every process on the host, in the order the operating system lists them (ascending id on Linux),
// unfiltered. Processes that end while the list is read are left out. Fails with
// "could not get processes: <cause>" when the process table cannot be read, and with a cause of
// kind base::kCanceled when `stop` is requested during the scan. Thread-safe.
[[nodiscard]] base::Result<std::vector<Process>> GetAllProcesses(std::stop_token stop);

// As above, reading the process table from `proc_root` (a procfs mount or a copy of its layout)
// instead of "/proc".
[[nodiscard]] base::Result<std::vector<Process>> GetAllProcesses(
    std::stop_token stop, const std::filesystem::path& proc_root);

// Sends `sig` to the process `p` describes, only while the process holding its id is still that
// one (the same start time), through a process descriptor so that the check and the signal reach
// the same process. Fails with an error of kind base::kNotFound ("process <pid> is no longer the
// one listed") when it has ended or its id was given to another process, "pidfd_open <pid>: ..."
// or "kill <pid>: ..." otherwise. Thread-safe.
[[nodiscard]] base::Status SignalListedProcess(const Process& p, int sig);

// The process holding a flock(2) lock on `file`, as the kernel lists it in <proc_root>/locks: its
// id in the PID namespace of that procfs mount. nullopt when the file cannot be examined, no such
// lock is listed, or its holder cannot be seen from here. Thread-safe.
[[nodiscard]] std::optional<int> FlockHolder(const std::filesystem::path& file,
                                             const std::filesystem::path& proc_root = "/proc");

// The environment a process was started with, name and value in its order, as the kernel keeps
// it in <proc_root>/<pid>/environ (what the process set later is not there). Reading another
// user's process needs root. Only its first 1 MiB is taken; an entry without "=" is left out.
// Fails with "read <path>: <cause>" (of kind base::kNotFound when the process has ended).
// Thread-safe.
[[nodiscard]] base::Result<std::vector<std::pair<std::string, std::string>>> ProcessEnvironment(
    int pid, const std::filesystem::path& proc_root = "/proc");

}  // namespace tavik::platform
