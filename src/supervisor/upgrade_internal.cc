/*
 * Holds the self-upgrade's shared helpers: the version-name check, the take-over wait, a detached
 * launcher and the state save. StartDetached forks twice. The middle child starts a new session
 * and exits at once. The grandchild resets signal handling, points the standard streams at
 * /dev/null and execs. A close-on-exec pipe carries back the errno of a failed second fork or
 * exec, and a successful exec closes it unwritten, so the caller learns the outcome without
 * waiting for the program.
 */
#include "supervisor/upgrade_internal.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "settings/home_entries.h"
#include "settings/home_layout.h"
#include "settings/settings.h"
#include "utils/clean_path.h"

extern char** environ;

namespace tavik::supervisor::internal {


base::Status CheckVersionName(std::string_view version) {
  if (auto st = settings::CheckOutsideName(version); !st) {
    return base::Fail(base::Wrapf(st.error(), "invalid supervisor version '{}'", version));
  }
  return {};
}

base::Duration ConfirmWait() {
  constexpr std::chrono::seconds kConfirmWait{60};
  return settings::TestDuration("TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS").value_or(kConfirmWait);
}

base::Status StartDetached(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  if (argv.empty()) return base::Fail(base::Error("empty command"));
  // Everything the children need is prepared before fork: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited entry is dropped when any `env` entry has the same name, e.g. with environ
    // "A=0","B=2" and env {"A=1"}, envp is "B=2","A=1".
    for (const auto& set : env) replaced = replaced || set.substr(0, set.find('=')) == name;
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& set : env) envp.push_back(const_cast<char*>(set.c_str()));
  envp.push_back(nullptr);
  const char* path = argv[0].c_str();

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("fork/exec {}: pipe: {}", argv[0], base::ErrnoText(errno)));
  }
  // Every signal stays blocked across fork, so no handler of this process runs in either child
  // before the grandchild resets the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t mid = ::fork();
  if (mid == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t pid = ::fork();
    // A failed second fork is reported through the pipe; either way the middle child exits, and
    // the grandchild is left to init.
    if (pid != 0) {
      if (pid < 0) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    // Default dispositions before unblocking, so that no handler of the parent ever runs here.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO) ::close(null_fd);
    }
    // Nothing of this process but the standard streams reaches the new program.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, args.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  // errno is saved before pthread_sigmask can change it.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (mid < 0) {
    ::close(report[0]);
    return base::Fail(base::PathError("fork/exec", argv[0], fork_errno));
  }
  int status = 0;
  // Reaps the middle child, which exits at once, and retries when a signal interrupts the wait.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno means the fork or the exec failed; end of file (0 bytes read) means the pipe
  // closed on a successful exec.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return base::Fail(base::PathError("fork/exec", argv[0], child_errno));
  }
  return {};
}

base::Status SaveState(state::InternalState& state, const settings::HomeLayout& home) {
  return state.Persist(home.StateFile(), home.StateBackup());
}

}  // namespace tavik::supervisor::internal
