// A process killed at any moment of Persist leaves the state file whole: the old content or the
// new one. The writer runs as a separate process (this test binary re-executed) so that it has
// its own logger thread and can be killed with SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/internal_state.h"
#include "testing/temp_dir.h"
#include "utils/files.h"

extern char** environ;

namespace tavik::state {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVar = "TAVIK_CRASH_TEST_DIR";
constexpr const char* kReadyFdVar = "TAVIK_CRASH_TEST_READY_FD";
constexpr int kReadyFd = 100;
const base::SysTime kNow{std::chrono::seconds(1'700'000'000)};

// The two states the writer alternates between; of different sizes, so that a torn or truncated
// file cannot pass for either.
void MakeContent(InternalState& st, int which) {
  st.SetEnv("DEV");
  if (which == 0) {
    st.SetSupervisorID("1111");
    st.SetDeploymentKey("");
  } else {
    st.SetSupervisorID("2222");
    st.SetDeploymentKey(std::string(20000, 'k'));
  }
  st.SetPersistRequired(true);
}

std::string Expected(int which) {
  base::FakeClock clock(kNow);
  InternalState st(InternalState::Options{&clock, {}});
  MakeContent(st, which);
  return st.MarshalJSON().value();
}

int CountTempFiles(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp-")) ++n;
  }
  return n;
}

// The writer: persists the two contents in turn until it is killed. Runs only when started by
// the test below.
TEST(PersistCrashTest, DISABLED_WriterLoop) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "started only by KillDuringPersistLeavesAWholeFile";
  base::FakeClock clock(kNow);
  InternalState st(InternalState::Options{&clock, {}});
  std::string path = std::string(dir) + "/db.local";
  std::string backup = path + ".back";
  // As every writer does, it starts from the file as the last writer left it.
  if (!st.Reload(path)) std::_Exit(5);
  for (int i = 0;; ++i) {
    MakeContent(st, i % 2);
    if (!st.Persist(path, backup)) std::_Exit(3);
    if (i == 0) {
      char c = 'r';
      if (::write(kReadyFd, &c, 1) != 1) std::_Exit(4);
      ::close(kReadyFd);
    }
  }
}

TEST(PersistCrashTest, KillDuringPersistLeavesAWholeFile) {
  tavik::testing::TempDir dir;
  const std::string path = dir.Join("db.local");
  const std::string contents[2] = {Expected(0), Expected(1)};

  // Everything the child needs is prepared before fork: it only redirects and execs.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var = *e;
    if (!var.starts_with(kDirVar) && !var.starts_with(kReadyFdVar)) env_strings.emplace_back(var);
  }
  env_strings.push_back(std::string(kDirVar) + "=" + dir.path().string());
  env_strings.push_back(std::string(kReadyFdVar) + "=" + std::to_string(kReadyFd));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=PersistCrashTest.DISABLED_WriterLoop";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 4000);
  constexpr int kKills = 30;
  int left_temp = 0;
  auto started = std::chrono::steady_clock::now();
  // Bounded in count and, for slow (sanitizer) builds, in time once enough kills were made.
  constexpr int kMinKills = 10;
  constexpr auto kTimeBudget = std::chrono::seconds(4);
  int kills = 0;
  for (int i = 0; i < kKills; ++i) {
    if (i >= kMinKills && std::chrono::steady_clock::now() - started > kTimeBudget) break;
    ++kills;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(ready[1], kReadyFd);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    char c = 0;
    ssize_t n = ::read(ready[0], &c, 1);  // blocks until the first save is done
    ::close(ready[0]);
    if (n == 1) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(n, 1) << "writer failed before its first save, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;

    std::string now = tavik::testing::ReadFile(path);
    ASSERT_TRUE(now == contents[0] || now == contents[1])
        << "iteration " << i << ": torn state file of " << now.size() << " bytes";
    // A killed writer may leave its own temporary file; the next writer removes it, so they never
    // pile up.
    int temps = CountTempFiles(dir.path());
    ASSERT_LE(temps, 1) << "iteration " << i;
    left_temp += temps;
  }
  ASSERT_TRUE(utils::AtomicWriteToFile(contents[0], path));
  EXPECT_EQ(CountTempFiles(dir.path()), 0);
  auto loaded = LoadFromDisk(nullptr, path);
  EXPECT_TRUE(loaded.status);
  EXPECT_EQ(loaded.state->SupervisorID(), "1111");
  RecordProperty("kills", kills);
  RecordProperty("kills_leaving_a_temp_file", left_temp);
  RecordProperty("elapsed_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - started)
                                                    .count()));
}

}  // namespace
}  // namespace tavik::state
