// The process list from procfs: one numeric directory per process, whose "stat" gives the process
// group and the start time in clock ticks after boot, and whose "exe" link names the executable.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/processes.h"
#include "platform/scoped_fd.h"

namespace tavik::platform {

namespace {

using std::chrono::system_clock;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The whole content of a procfs file (their reported size is 0, so read to the end), or the errno
// of the failure.
std::expected<std::string, int> ReadProcFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The boot time from the "btime" line of <root>/stat, in whole seconds since 1970.
base::Result<system_clock::time_point> ReadBootTime(const std::filesystem::path& root) {
  std::filesystem::path path = root / "stat";
  auto content = ReadProcFile(path);
  if (!content) {
    return base::Fail(base::Errorf("open {}: {}", path.string(), base::ErrnoText(content.error())));
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.starts_with("btime ")) continue;
    if (auto secs = ParseNumber<int64_t>(line.substr(6))) {
      return system_clock::time_point(std::chrono::seconds(*secs));
    }
    break;
  }
  return base::Fail(base::Errorf("no boot time in {}", path.string()));
}

// The fields of /proc/<pid>/stat that the list needs.
struct StatFields {
  std::string comm;
  int pgid = 0;
  uint64_t start_ticks = 0;
};

std::optional<StatFields> ParseStat(std::string_view stat) {
  // "pid (comm) state ppid pgrp ... starttime ...": comm may hold spaces and parentheses, so it
  // ends at the last ')'.
  std::size_t open = stat.find('(');
  std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  StatFields fields;
  fields.comm = std::string(stat.substr(open + 1, close - open - 1));
  // Fields after the comm, counted from 3 (state) as in proc(5).
  std::string_view rest = stat.substr(close + 1);
  std::optional<int> pgid;
  std::optional<uint64_t> start;
  int field = 2;
  while (!rest.empty() && !start) {
    std::size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest = rest.substr(b);
    std::size_t e = rest.find_first_of(" \n");
    std::string_view token = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
    ++field;
    if (field == 5) pgid = ParseNumber<int>(token);
    if (field == 22) start = ParseNumber<uint64_t>(token);
  }
  if (!pgid || !start) return std::nullopt;
  fields.pgid = *pgid;
  fields.start_ticks = *start;
  return fields;
}

system_clock::time_point CreateTime(system_clock::time_point boot, uint64_t start_ticks,
                                    long ticks_per_second) {
  auto since_boot = std::chrono::microseconds(
      static_cast<int64_t>(start_ticks * 1'000'000 / static_cast<uint64_t>(ticks_per_second)));
  return boot + std::chrono::duration_cast<system_clock::duration>(since_boot);
}

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable's full file name. The kernel name (comm) is cut to 15 characters, so it is only
// the last resort.
std::string ProcessName(const std::filesystem::path& dir, const std::string& comm) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink((dir / "exe").c_str(), target.data(), target.size());
  if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
    target.resize(static_cast<std::size_t>(n));
    // The link of an executable that was replaced or removed after the start reads
    // "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    std::string_view path = target;
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    std::string_view name = BaseName(path);
    if (!name.empty()) return std::string(name);
  }
  // No readable link (kernel threads, zombies, no permission): argv[0], unless the process has
  // rewritten it ("sshd: user@pts/0"); comm is the start of the executed file's name, so an
  // argv[0] that does not begin with it is not a file name.
  if (auto cmdline = ReadProcFile(dir / "cmdline")) {
    std::string_view argv0(cmdline->data(), cmdline->find('\0') == std::string::npos
                                                ? cmdline->size()
                                                : cmdline->find('\0'));
    std::string_view name = BaseName(argv0);
    if (!name.empty() && name.starts_with(comm)) return std::string(name);
  }
  return comm;
}

}  // namespace

base::Result<std::vector<Process>> GetAllProcesses(std::stop_token stop,
                                                   const std::filesystem::path& proc_root) {
  auto fail = [](base::Error cause) {
    return base::Fail(base::Wrap("could not get processes", cause));
  };

  std::unique_ptr<DIR, DirCloser> dir(::opendir(proc_root.c_str()));
  if (!dir) return fail(base::Errorf("open {}: {}", proc_root.string(), base::ErrnoText(errno)));
  base::Result<system_clock::time_point> boot = ReadBootTime(proc_root);
  if (!boot) return fail(boot.error());
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) {
    return fail(base::Errorf("sysconf(_SC_CLK_TCK): {}", base::ErrnoText(errno)));
  }

  std::vector<Process> processes;
  for (;;) {
    if (stop.stop_requested()) return fail(base::KindError(base::kCanceled));
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(base::Errorf("read {}: {}", proc_root.string(), base::ErrnoText(errno)));
      }
      break;
    }
    std::optional<int> pid = ParseNumber<int>(entry->d_name);
    if (!pid || *pid <= 0) continue;  // "self", "sys", "meminfo" and the like

    // A process that ends between the directory listing and these reads has no readable stat any
    // more and is no longer part of the list; one whose stat cannot be parsed is passed over too,
    // so that a single odd entry does not hide every other process from the callers.
    std::filesystem::path pdir = proc_root / entry->d_name;
    auto stat = ReadProcFile(pdir / "stat");
    if (!stat) continue;
    std::optional<StatFields> fields = ParseStat(*stat);
    if (!fields) continue;

    processes.emplace_back(*pid, ProcessName(pdir, fields->comm),
                           CreateTime(*boot, fields->start_ticks, ticks_per_second), fields->pgid);
  }
  return processes;
}

base::Result<std::vector<Process>> GetAllProcesses(std::stop_token stop) {
  return GetAllProcesses(std::move(stop), "/proc");
}

base::Status SignalListedProcess(const Process& p, int sig) {
  auto gone = [&p] {
    return base::Fail(base::Error(fmt::format("process {} is no longer the one listed", p.Pid()),
                                  &base::kNotFound));
  };
  if (p.Pid() <= 1) return base::Fail(base::Errorf("refusing to signal process {}", p.Pid()));
  // The descriptor names the process that holds the id now, for good: once the check below has
  // found it to be the listed one, the signal cannot reach any other.
  // Called through syscall(): this C library's <sys/pidfd.h> lacks C++ linkage.
  platform::ScopedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, p.Pid(), 0)));
  if (!fd.valid()) {
    if (errno == ESRCH) return gone();
    return base::Fail(base::Errorf("pidfd_open {}: {}", p.Pid(), base::ErrnoText(errno)));
  }
  const std::filesystem::path proc = "/proc";
  auto boot = ReadBootTime(proc);
  if (!boot) return base::Fail(boot.error());
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  auto stat = ReadProcFile(proc / std::to_string(p.Pid()) / "stat");
  if (!stat) return gone();
  std::optional<StatFields> fields = ParseStat(*stat);
  if (!fields || ticks_per_second <= 0 ||
      CreateTime(*boot, fields->start_ticks, ticks_per_second) != p.CreateTime()) {
    return gone();
  }
  if (::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0) != 0) {
    if (errno == ESRCH) return gone();
    return base::Fail(base::Errorf("kill {}: {}", p.Pid(), base::ErrnoText(errno)));
  }
  return {};
}

std::optional<int> FlockHolder(const std::filesystem::path& file,
                               const std::filesystem::path& proc_root) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto locks = ReadProcFile(proc_root / "locks");
  if (!locks) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952845 0 EOF": the device's major and minor numbers in
  // hexadecimal and the inode in decimal. Waiters are listed as "1: -> FLOCK ...".
  const std::string device = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                         static_cast<unsigned long>(st.st_ino));
  std::string_view rest = *locks;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      if (end > i) fields.push_back(line.substr(i, end - i));
      i = end + 1;
    }
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != device) continue;
    std::optional<int> pid = ParseNumber<int>(fields[4]);
    if (pid && *pid > 0) return pid;
  }
  return std::nullopt;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ProcessEnvironment(
    int pid, const std::filesystem::path& proc_root) {
  constexpr std::size_t kMaxEnvironment = std::size_t{1} << 20;
  const std::filesystem::path path = proc_root / std::to_string(pid) / "environ";
  auto text = ReadProcFile(path);
  if (!text) {
    return base::Fail(base::PathError("read", path.string(), text.error()));
  }
  std::string_view rest(*text);
  if (rest.size() > kMaxEnvironment) rest = rest.substr(0, kMaxEnvironment);
  std::vector<std::pair<std::string, std::string>> out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace tavik::platform
