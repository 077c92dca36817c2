#include "testing/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavik::testing {

namespace {

constexpr char kSetUp[] = R"(set -e
# Mount points only: the tmpfs over them keeps the host's folders untouched.
mkdir -p /Library
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /Library
mount -t tmpfs tmpfs /var/log
ip link set lo up
if [ "$SANDBOX_ROUTE" = 1 ]; then
  ip link add v0 type veth peer name v1
  ip addr add 10.200.0.2/24 dev v0
  ip link set v0 up
  ip link set v1 up
  ip route add default via 10.200.0.1
fi
set +e
bash "$SANDBOX_DIR/script.sh" &
child=$!
trap 'kill -TERM $child 2>/dev/null' TERM
trap 'kill -INT $child 2>/dev/null' INT
while :; do
  wait $child
  rc=$?
  kill -0 $child 2>/dev/null || break
done
exit $rc
)";

}  // namespace

bool Sandbox::Available(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root";
    return false;
  }
  for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/ip", "/bin/ip", "/usr/bin/ip"}) {
    if (std::string(tool).ends_with("unshare") && ::access(tool, X_OK) != 0) {
      *why = "unshare is missing";
      return false;
    }
  }
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0 &&
      ::access("/bin/ip", X_OK) != 0) {
    *why = "ip is missing";
    return false;
  }
  return true;
}

Sandbox::Sandbox(const std::string& script, const std::vector<std::string>& env, bool with_route) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-sandbox-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
  std::ofstream(dir_ + "/setup.sh") << kSetUp;
  std::ofstream(dir_ + "/script.sh") << script;

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.push_back("SANDBOX_DIR=" + dir_);
  envs.push_back(std::string("SANDBOX_ROUTE=") + (with_route ? "1" : "0"));
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string setup = dir_ + "/setup.sh";
  std::string out = dir_ + "/output.log";
  const char* argv[] = {"unshare",      "--mount", "--pid",       "--net", "--fork",
                        "--mount-proc", "bash",    setup.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (::posix_spawnp(&pid_, "unshare", &actions, &attr, const_cast<char**>(argv), envp.data()) !=
      0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

Sandbox::~Sandbox() {
  if (pid_ > 0 && !status_) {
    Signal(SIGKILL);  // the namespace's first process: everything in the namespace ends with it
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Sandbox::Signal(int sig) {
  if (pid_ <= 0) return;
  // The namespace's first process is unshare's only child.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                     "/children");
    pid_t child = 0;
    if (in >> child && child > 0) {
      ::kill(child, sig);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> Sandbox::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Sandbox::Output() const {
  std::ifstream in(dir_ + "/output.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Sandbox::AwaitOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void RunExpectingMarkers(const std::string& script, const std::vector<std::string>& env,
                         std::chrono::seconds timeout, const std::vector<std::string>& markers,
                         const std::vector<std::string>& absent) {
  Sandbox sb(script, env);
  auto status = sb.Wait(timeout);
  std::string out = sb.Output();
  ASSERT_TRUE(status.has_value()) << "timed out\n" << out;
  EXPECT_EQ(*status, 0) << out;
  for (const auto& m : markers) EXPECT_NE(out.find(m), std::string::npos) << m << "\n" << out;
  for (const auto& m : absent) EXPECT_EQ(out.find(m), std::string::npos) << m << "\n" << out;
}

}  // namespace tavik::testing
