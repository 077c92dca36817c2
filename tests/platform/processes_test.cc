#include "platform/processes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

const Process* FindPid(const std::vector<Process>& list, int pid) {
  auto it =
      std::find_if(list.begin(), list.end(), [pid](const Process& p) { return p.Pid() == pid; });
  return it == list.end() ? nullptr : &*it;
}

// A child process started from a copy of sleep(1), leader of its own process group; killed and
// reaped at the end of the scope.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& executable) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // argv[0] deliberately differs from the file name: the name must come from the executable.
    std::string arg0 = "sleeper";
    std::string arg1 = "60";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    char* envp[] = {nullptr};
    int rc = posix_spawn(&pid_, executable.c_str(), nullptr, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << executable << ": " << std::strerror(rc);
      pid_ = 0;
    }
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  [[nodiscard]] int pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST(ProcessesTest, FindsChildByFullExecutableNameWithGroupAndStartTime) {
  tavik::testing::TempDir tmp;
  // Longer than the kernel's 15-character process name, as "TavikSupervisorService" is.
  const std::string name = "tavik-process-list-test-sleeper";
  fs::path exe = tmp.path() / name;
  fs::copy_file("/bin/sleep", exe);

  system_clock::time_point before = system_clock::now();
  Sleeper child(exe);
  ASSERT_GT(child.pid(), 0);

  base::Result<std::vector<Process>> list = GetAllProcesses(std::stop_token());
  system_clock::time_point after = system_clock::now();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  const Process* p = FindPid(*list, child.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name(), name);
  EXPECT_EQ(p->Pgid(), child.pid());
  // The boot time the start is counted from has whole seconds.
  EXPECT_GE(p->CreateTime(), before - 1100ms);
  EXPECT_LE(p->CreateTime(), after + 100ms);

  const Process* self = FindPid(*list, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->Pgid(), ::getpgrp());
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                             [](const Process& a, const Process& b) { return a.Pid() < b.Pid(); }));

  // A replaced or removed executable still gives the plain name (the link gains " (deleted)").
  fs::remove(exe);
  list = GetAllProcesses(std::stop_token());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  p = FindPid(*list, child.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name(), name);
}

// A /proc/<pid>/stat line with the given fields and plausible values elsewhere.
std::string StatLine(int pid, const std::string& comm, int pgid, uint64_t start_ticks) {
  return fmt::format(
      "{} ({}) S 1 {} {} 0 -1 4194560 100 0 0 0 3 2 0 0 20 0 1 0 {} 17000000 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
      pid, comm, pgid, pgid, start_ticks);
}

class FakeProcTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBootTime = 1'700'000'000;

  void SetUp() override {
    tavik::testing::WriteFile(root() / "stat",
                              "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n");
    tavik::testing::WriteFile(root() / "meminfo", "MemTotal: 1 kB\n");
    fs::create_directories(root() / "sys");
    fs::create_directory_symlink("1", root() / "self");
  }

  // A process directory; `exe` empty means no link (kernel thread, zombie, no permission).
  void AddProcess(int pid, const std::string& comm, int pgid, uint64_t start_ticks,
                  const std::string& exe, const std::string& cmdline) {
    fs::path dir = root() / std::to_string(pid);
    tavik::testing::WriteFile(dir / "stat", StatLine(pid, comm, pgid, start_ticks));
    tavik::testing::WriteFile(dir / "cmdline", cmdline);
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }

  [[nodiscard]] fs::path root() const { return tmp_.path() / "proc"; }

  static system_clock::time_point Started(uint64_t ticks) {
    auto since_boot = std::chrono::microseconds(
        static_cast<int64_t>(ticks * 1'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK))));
    return system_clock::time_point(std::chrono::seconds(kBootTime)) + since_boot;
  }

 private:
  tavik::testing::TempDir tmp_;
};

TEST_F(FakeProcTest, ReadsNamesGroupsAndStartTimes) {
  using namespace std::string_literals;
  const uint64_t tck = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  AddProcess(1, "systemd", 1, 5, "/usr/lib/systemd/systemd", "/sbin/init\0splash\0"s);
  AddProcess(2, "kthreadd", 0, 0, "", "");
  AddProcess(310, "TavikSupervisor", 310, 90 * tck,
             "/Library/TavikSupervisor/1.6.6/TavikSupervisorService (deleted)",
             "/Library/TavikSupervisor/TavikSupervisorService\0"s);
  AddProcess(320, "tavik-agent", 320, 91 * tck + 7, "", "/opt/apps/agent/tavik-agent\0-v\0"s);
  AddProcess(330, "sshd", 330, 95 * tck, "", "sshd: root@pts/0\0\0"s);
  AddProcess(340, "odd) name (x", 310, 99 * tck, "/usr/bin/odd", "odd\0"s);
  // Listed by the directory scan but gone before its files are read.
  fs::create_directories(root() / "350");

  base::Result<std::vector<Process>> list = GetAllProcesses(std::stop_token(), root());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::vector<Process> got = *list;
  std::sort(got.begin(), got.end(),
            [](const Process& a, const Process& b) { return a.Pid() < b.Pid(); });

  struct Want {
    int pid;
    std::string name;
    int pgid;
    system_clock::time_point created;
  } want[] = {
      {1, "systemd", 1, Started(5)},
      {2, "kthreadd", 0, Started(0)},                           // no executable: kernel name
      {310, "TavikSupervisorService", 310, Started(90 * tck)},  // " (deleted)" stripped
      {320, "tavik-agent", 320, Started(91 * tck + 7)},         // no link: argv[0]'s file name
      {330, "sshd", 330, Started(95 * tck)},                    // rewritten argv[0]: kernel name
      {340, "odd", 310, Started(99 * tck)},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].pid);
    EXPECT_EQ(got[i].Pid(), want[i].pid);
    EXPECT_EQ(got[i].Name(), want[i].name);
    EXPECT_EQ(got[i].Pgid(), want[i].pgid);
    EXPECT_EQ(got[i].CreateTime(), want[i].created);
  }
}

TEST_F(FakeProcTest, SkipsProcessesWithUnreadableOrMalformedStat) {
  AddProcess(7, "good", 7, 1, "/bin/good", "");
  tavik::testing::WriteFile(root() / "8" / "stat", "8 (truncated) S 1");
  tavik::testing::WriteFile(root() / "9" / "stat", "");

  base::Result<std::vector<Process>> list = GetAllProcesses(std::stop_token(), root());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Name(), "good");
}

TEST_F(FakeProcTest, Failures) {
  AddProcess(7, "good", 7, 1, "/bin/good", "");
  fs::path missing = root() / "missing";
  EXPECT_EQ(GetAllProcesses(std::stop_token(), missing).error().Message(),
            "could not get processes: open " + missing.string() + ": no such file or directory");

  std::stop_source stop;
  stop.request_stop();
  base::Result<std::vector<Process>> canceled = GetAllProcesses(stop.get_token(), root());
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(base::kCanceled));
  EXPECT_EQ(canceled.error().Message(), "could not get processes: canceled");

  tavik::testing::WriteFile(root() / "stat", "cpu  1 2 3 4\n");
  EXPECT_EQ(GetAllProcesses(std::stop_token(), root()).error().Message(),
            "could not get processes: no boot time in " + (root() / "stat").string());
}

// A process's environment as the kernel keeps it: NUL-separated entries, the first "=" splits,
// an entry without one is left out; an ended process is "not found".
TEST_F(FakeProcTest, ProcessEnvironmentReadsTheKernelsCopy) {
  using namespace std::string_literals;
  AddProcess(9, "svc", 9, 1, "/bin/svc", "");
  tavik::testing::WriteFile(root() / "9" / "environ",
                            "PATH=/usr/bin\0HTTPS_PROXY=http://u:p=w@proxy:3128\0junk\0EMPTY=\0"s);
  auto env = ProcessEnvironment(9, root());
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(*env,
            (std::vector<std::pair<std::string, std::string>>{
                {"PATH", "/usr/bin"}, {"HTTPS_PROXY", "http://u:p=w@proxy:3128"}, {"EMPTY", ""}}));
  auto gone = ProcessEnvironment(10, root());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(base::kNotFound)) << gone.error().Message();
  // The real one: this process's.
  auto own = ProcessEnvironment(::getpid());
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_FALSE(own->empty());
}

// The holder of a flock(2) lock, from the kernel's own table and from a table with the lines that
// must not be taken for it: another inode, a waiter, a POSIX lock, a holder not visible here.
TEST_F(FakeProcTest, FlockHolderIsTheProcessHoldingTheFile) {
  fs::path file = root() / "supervisor.lock";
  tavik::testing::WriteFile(file, "");
  EXPECT_EQ(FlockHolder(file), std::nullopt);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(FlockHolder(file), ::getpid());
  ::close(fd);
  EXPECT_EQ(FlockHolder(file), std::nullopt);
  EXPECT_EQ(FlockHolder(root() / "missing"), std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string dev = fmt::format("{:02x}:{:02x}:", major(st.st_dev), minor(st.st_dev));
  const std::string ino = std::to_string(st.st_ino);
  auto table = [&](const std::string& holder_pid) {
    std::string text;
    for (const std::string& line : {
             "1: POSIX  ADVISORY  WRITE 11 " + dev + ino + " 0 EOF",
             "2: FLOCK  ADVISORY  WRITE 12 " + dev + ino + "0 0 EOF",
             "3: FLOCK  ADVISORY  WRITE 13 ff:ff:" + ino + " 0 EOF",
             "4: FLOCK  ADVISORY  WRITE " + holder_pid + " " + dev + ino + " 0 EOF",
             "4: -> FLOCK  ADVISORY  WRITE 14 " + dev + ino + " 0 EOF",
         }) {
      text += line + "\n";
    }
    tavik::testing::WriteFile(root() / "locks", text);
  };
  table("4242");
  EXPECT_EQ(FlockHolder(file, root()), 4242);
  table("0");
  EXPECT_EQ(FlockHolder(file, root()), std::nullopt);
}

}  // namespace
}  // namespace tavik::platform
