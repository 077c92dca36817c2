/*
 * Runs an external command with posix_spawnp and waits for it. The child's input is /dev/null, and
 * its output goes to pipes or to /dev/null. It gets empty signal masks, default dispositions and
 * no descriptors above 2. The parent closes its pipe write ends and drains both read ends to end
 * of file before reaping, so a child blocked on a full pipe cannot stall the wait.
 */
#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/scoped_fd.h"

extern char** environ;

namespace tavik::platform {

namespace {

// Reads both pipes until each reaches end of file, sleeping in poll() between chunks.
void DrainPipes(ScopedFd& out, ScopedFd& err, std::string* out_text, std::string* err_text) {
  char buf[16384];
  // poll skips entries whose descriptor is negative, so a finished pipe drops out while the other
  // is still read.
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      // End of file, a hang-up read as zero bytes, or a read error each close that pipe.
      if (n <= 0) {
        (i == 0 ? out : err).CloseLogged();
        continue;
      }
      (i == 0 ? out_text : err_text)->append(buf, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

// Joins with single spaces and no quoting, so {"a b", "c"} and {"a", "b", "c"} both give "a b c".
std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                       const CommandOptions& options) {
  if (argv.empty()) return base::Fail(base::Errorf("empty command"));
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.capture_output) {
    // O_CLOEXEC keeps these ends out of other children; dup2 in the spawned child clears the flag
    // on its own 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return base::Fail(base::ErrnoError("pipe", e));
    }
  }
  ScopedFd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The child gets 0, 1 and 2 and nothing else, also where a descriptor of this process (or of
  // a library) lacks close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SetChildSignalDefaults(&attr);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(),
                          options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return base::Fail(base::ErrnoError(fmt::format("fork/exec {}", argv[0]), rc));

  CommandResult result;
  // Without closing the parent's write ends, the read ends never reach end of file and DrainPipes
  // blocks forever.
  out_w.CloseLogged();
  err_w.CloseLogged();
  if (options.capture_output) DrainPipes(out_r, err_r, &result.stdout_text, &result.stderr_text);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("wait", errno));
  }
  // A child killed by a signal gives -1, not its signal number.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Empties the child's signal mask and resets every signal to its default action, so blocked or
// ignored signals of this process are not inherited; callers may OR in more flags.
void SetChildSignalDefaults(posix_spawnattr_t* attr, short flags) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setflags(
      attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace tavik::platform
