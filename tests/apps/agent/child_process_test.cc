#include "apps/agent/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tavik::apps::agent {
namespace {

constexpr int kSpared = 0;
constexpr int kSignalled = 20;
constexpr int kNoNamespace = 77;

// Runs as process 1 of a fresh PID namespace: starts and reaps a child, hands its id out again to
// a new process that leads a group of its own, then kills the reaped child's group.
int GroupKillAfterReap() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
    return kNoNamespace;
  }
  auto child = ChildProcess::Spawn("/bin/true", {}, {});
  if (!child) return 10;
  const pid_t id = (*child)->Pid();
  (*child)->Wait();

  int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return kNoNamespace;
  std::string last = std::to_string(id - 1);
  bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  ::close(fd);
  if (!written) return kNoNamespace;
  pid_t other = ::fork();
  if (other == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  if (other != id) {
    ::kill(other, SIGKILL);
    return 11;
  }
  ::setpgid(other, other);  // the group exists before the kill, whichever runs first

  (void)(*child)->KillGroup();
  (void)(*child)->Kill();
  // A SIGKILL sent by the calls above is fatal at once; the SIGTERM then changes nothing.
  ::kill(other, SIGTERM);
  int status = 0;
  if (::waitpid(other, &status, 0) != other || !WIFSIGNALED(status)) return 12;
  return WTERMSIG(status) == SIGKILL ? kSignalled : kSpared;
}

// Once the watchdog has reaped the agent, neither its id nor its group id is signalled again:
// both may already name another process.
TEST(ChildProcessTest, NothingIsSignalledAfterTheReap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    pid_t init = ::fork();
    if (init == 0) ::_exit(GroupKillAfterReap());
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "PID namespaces are not available";
  EXPECT_EQ(WEXITSTATUS(status), kSpared)
      << (WEXITSTATUS(status) == kSignalled ? "the process given the reaped id was killed"
                                            : "set-up failed");
}

}  // namespace
}  // namespace tavik::apps::agent
