#include "apps/agent/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/command.h"

namespace tavik::apps::agent {

namespace {}  // namespace

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& path,
                                                                const std::vector<std::string>& env,
                                                                std::stop_token cancel) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The agent outlives nothing of ours: the state file, the single-instance lock and sockets
  // stay with the supervisor even where a descriptor lacks close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // This process blocks SIGINT and SIGTERM for its signal thread; the agent must not inherit
  // that, or it could not be asked to end by anyone else.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  platform::SetChildSignalDefaults(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError(fmt::format("fork/exec {}", path), rc));

  std::shared_ptr<ChildProcess> child(new ChildProcess(pid));
  // Runs at once when the cancellation has already happened.
  ChildProcess* raw = child.get();
  child->on_cancel_.emplace(std::move(cancel), std::function<void()>([raw] { (void)raw->Kill(); }));
  return child;
}

ChildProcess::~ChildProcess() {
  // Deregisters the cancellation callback (waiting for a running one) before the members go.
  on_cancel_.reset();
}

int ChildProcess::Wait() {
  // Wait without reaping first: while the process is a zombie its id stays ours, so Kill() and
  // ProcessGroup() racing with the exit are harmless. The reaping happens under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  // Children the process left behind in its group end with it. The group is ended before the
  // reaping: until then the id, which is also the group's, cannot belong to anyone else.
  ::killpg(pid_, SIGKILL);
  std::lock_guard lock(mu_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r != pid_) return -1;
  if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::TermSignal() const {
  std::lock_guard lock(mu_);
  return term_signal_;
}

bool ChildProcess::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

base::Status ChildProcess::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("kill {}", pid_), errno));
  }
  return {};
}

base::Status ChildProcess::KillGroup() {
  // Under the lock that orders the reaping: until then the group's id is ours.
  std::lock_guard lock(mu_);
  if (reaped_) return {};
  pid_t pgid = ::getpgid(pid_);
  if (pgid < 0) return base::Fail(base::ErrnoError(fmt::format("getpgid {}", pid_), errno));
  if (pgid <= 1) return base::Fail(base::Errorf("killpg {}: invalid process group", pgid));
  if (::killpg(pgid, SIGKILL) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("killpg {}", pgid), errno));
  }
  return {};
}

}  // namespace tavik::apps::agent
