/*
 * Builds a support bundle in a fixed order: the status document, the home's records and incidents,
 * the supervisor logs, the service's definition and manager output, processes, host facts, and
 * last the network check. A Gatherer adds each file masked and records what could not be collected
 * or was cut. One byte cap and one time cap are measured across all of it, so items late in the
 * order are the first to be dropped. Finish appends a manifest. WriteDiagnostics streams the
 * result into a new gzip tar through libarchive, with every file under one folder named after the
 * file's stem.
 */
#include "service/diagnostics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <stop_token>

#include "base/format.h"
#include "platform/processes.h"
#include "platform/service_manager.h"
#include "settings/home_layout.h"
#include "status/incidents.h"
#include "utils/libarchive.h"
#include "utils/mask_secrets.h"

namespace tavik::service {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The most read of one file that is taken whole (state, status, definitions, records).
constexpr std::uint64_t kMaxWholeFile = std::uint64_t{4} << 20;
// The journal lines of the unit taken.
constexpr int kJournalLines = 300;

// Binary units with one decimal, e.g. 1536 gives "1.5 KiB" and 5242880 gives "5.0 MiB"; below 1024
// the exact count with "B".
std::string Bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < (std::uint64_t{1} << 20)) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1 << 20));
}

std::string UTCText(base::SysTime t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64] = {};
  std::strftime(buf, sizeof(buf), format, &tm);
  return buf;
}

// The name goes into file names: each character other than letters, digits, '-' and '.' becomes
// '_', so "a b/c" gives "a_b_c". A failed or empty lookup gives "host". One byte of the buffer is
// kept back so the name stays terminated even when the call truncates it.
std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "host";
  std::string name(buf);
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.') c = '_';
  }
  return name.empty() ? "host" : name;
}

// At most the last `limit` bytes of `path`; when cut, from the first line that starts within
// them, so that no line (and no secret in it) is taken in half. `cut` tells whether it was.
base::Result<std::string> ReadTail(const std::string& path, std::uint64_t limit, bool* cut) {
  // O_NONBLOCK keeps the open from blocking on a FIFO; the S_ISREG check below then refuses
  // anything but a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  *cut = size > limit;
  // Example: a 10 MiB file with a 4 MiB limit is read from offset 6 MiB.
  if (*cut && ::lseek(fd, static_cast<off_t>(size - limit), SEEK_SET) < 0) {
    return base::Fail(base::PathError("seek", path, errno));
  }
  std::string text;
  char buf[65536];
  // Reads at most `limit` bytes even if the file grows meanwhile; EINTR just retries the read.
  while (text.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min<std::uint64_t>(sizeof(buf), limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Drops the partial first line; a tail with no newline at all is dropped whole, leaving empty
  // text.
  if (*cut) {
    std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

// Holds the bundle while it is gathered, with the bytes used so far and the start time that both
// caps are measured from. It keeps a reference to the inputs, so it must not outlive them.
class Gatherer {
 public:
  explicit Gatherer(const DiagnosticsInputs& in) : in_(in), start_(SteadyClock::now()) {}

  // Goes negative once the cap is passed: max_time 60000 ms with 61 s gone gives -1000.
  std::chrono::milliseconds Left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(in_.max_time -
                                                                 (SteadyClock::now() - start_));
  }
  // False (and said in the manifest) once the time cap is reached.
  bool TimeFor(const std::string& what) {
    // Each refused item gets its own line, so the manifest names everything the time cap skipped.
    if (Left().count() > 0) return true;
    bundle_.cut.push_back(fmt::format("{}: not collected, the time cap of {} s was reached", what,
                                      in_.max_time.count() / 1000));
    return false;
  }

  // Adds a file, masked, within the size cap.
  void Add(const std::string& name, std::string_view raw) {
    std::string text = utils::MaskSecrets(raw);
    // Masking runs first, so the cap counts the masked text, which is what is stored.
    const std::uint64_t room = in_.max_bytes > used_ ? in_.max_bytes - used_ : 0;
    if (text.size() > room) {
      if (room == 0) {
        bundle_.cut.push_back(fmt::format("{}: not included, the size cap of {} was reached", name,
                                          Bytes(in_.max_bytes)));
        return;
      }
      bundle_.cut.push_back(fmt::format("{}: only its last {} kept, the size cap of {} was reached",
                                        name, Bytes(room), Bytes(in_.max_bytes)));
      // Keeps the end: 3000 bytes with 1000 bytes of room keeps the last 1000. used_ then equals
      // max_bytes, so every later file is left out.
      text.erase(0, text.size() - room);
    }
    used_ += text.size();
    bundle_.files.push_back({name, std::move(text)});
  }
  void Missing(const std::string& what, const std::string& why) {
    // Reasons can come from a command's standard error, so they are masked too and folded onto one
    // manifest line.
    std::string text = utils::MaskSecrets(base::TrimSpace(why));
    std::replace(text.begin(), text.end(), '\n', ' ');
    bundle_.missing.push_back(fmt::format("{}: {}", what, text));
  }

  // A file from the host, its tail when it is larger than `limit`.
  void AddFile(const std::string& name, const std::string& path, std::uint64_t limit,
               bool required = true) {
    if (!TimeFor(name)) return;
    bool cut = false;
    auto text = ReadTail(path, limit, &cut);
    if (!text) {
      // An optional file that does not exist is left out without a word; any other failure, or a
      // missing required file, is listed.
      if (required || !text.error().Is(base::kNotFound)) Missing(name, text.error().Message());
      return;
    }
    if (cut) bundle_.cut.push_back(fmt::format("{}: only its last {} taken", name, Bytes(limit)));
    Add(name, *text);
  }

  void AddCommand(const std::string& name, std::vector<std::string> argv) {
    if (!TimeFor(name)) return;
    const std::string shown = platform::JoinArgs(argv);
    if (!in_.run) {
      Missing(shown, "no way to run programs here");
      return;
    }
    // Bounded by the time left.
    auto seconds = std::max<long long>(1, Left().count() / 1000);
    // With timeout(1) present, the program gets TERM after `seconds` and KILL two seconds later;
    // without it, the command runs unbounded.
    if (::access("/usr/bin/timeout", X_OK) == 0) {
      argv.insert(argv.begin(), {"/usr/bin/timeout", "-k", "2", std::to_string(seconds)});
    }
    auto result = in_.run(argv);
    if (!result) {
      Missing(shown, result.error().Message());
      return;
    }
    // Only a failure with no standard output counts as missing; a failing command that printed
    // something is still kept as a file.
    if (!result->Success() && result->stdout_text.empty()) {
      Missing(shown, fmt::format("{}: {}", result->ExitError().Message(),
                                 base::TrimSpace(result->stderr_text)));
      return;
    }
    Add(name, result->stdout_text);
  }

  // Call once, last: it moves the bundle out. The manifest is built after every other file, so it
  // lists them all. It bypasses Add, so it is neither masked nor counted against the size cap.
  Bundle Finish(const std::string& header) {
    std::string manifest = header;
    manifest +=
        "\nFiles (each masked: keys, tokens, secrets and passwords show at most their last "
        "five characters):\n";
    for (const BundleFile& f : bundle_.files) {
      manifest += fmt::format("  {} ({})\n", f.name, Bytes(f.content.size()));
    }
    manifest += "\nNot collected:\n";
    if (bundle_.missing.empty()) manifest += "  nothing\n";
    for (const std::string& m : bundle_.missing) manifest += "  " + m + "\n";
    manifest += "\nCut:\n";
    if (bundle_.cut.empty()) manifest += "  nothing\n";
    for (const std::string& c : bundle_.cut) manifest += "  " + c + "\n";
    bundle_.files.push_back({"manifest.txt", manifest});
    return std::move(bundle_);
  }

 private:
  const DiagnosticsInputs& in_;
  SteadyClock::time_point start_;
  std::uint64_t used_ = 0;
  Bundle bundle_;
};

// Each fact appears only when its source could be read; an unreadable one is just absent, not
// listed as missing.
std::string HostFacts(const DiagnosticsInputs& in, base::SysTime now) {
  std::string out;
  struct utsname u {};
  if (::uname(&u) == 0) {
    out += fmt::format("kernel: {} {} {}\narchitecture: {}\n", u.sysname, u.release, u.version,
                       u.machine);
  }
  bool unused = false;
  if (auto os = ReadTail("/etc/os-release", 64 << 10, &unused)) {
    for (std::string_view line :
         {std::string_view("PRETTY_NAME="), std::string_view("VERSION_ID=")}) {
      // Takes the line from the key up to the next newline; on a last line without one, find gives
      // npos and substr takes the rest.
      auto at = os->find(line);
      if (at != std::string::npos) {
        out += fmt::format("os-release {}\n", os->substr(at, os->find('\n', at) - at));
      }
    }
  }
  struct statvfs st {};
  if (::statvfs(in.home.c_str(), &st) == 0) {
    // f_bavail counts the blocks free to unprivileged users and f_blocks counts all of them, both
    // in f_frsize units.
    out += fmt::format("free space in {}: {} of {}\n", in.home,
                       Bytes(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize),
                       Bytes(static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize));
  }
  out += fmt::format("clock (UTC): {}\n", UTCText(now, "%Y-%m-%dT%H:%M:%SZ"));
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[64] = {};
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S %Z (%z)", &local);
  out += fmt::format("local time: {}\n", buf);
  if (const char* tz = std::getenv("TZ")) out += fmt::format("TZ: {}\n", tz);
  std::error_code ec;
  if (fs::path zone = fs::read_symlink("/etc/localtime", ec); !ec) {
    out += fmt::format("/etc/localtime: {}\n", zone.string());
  }
  if (auto tz = ReadTail("/etc/timezone", 4096, &unused)) {
    out += fmt::format("/etc/timezone: {}\n", base::TrimSpace(*tz));
  }
  if (auto up = ReadTail(in.proc_root + "/uptime", 4096, &unused)) {
    // The first field of the uptime file, the seconds since boot.
    out += fmt::format("uptime (s): {}\n", up->substr(0, up->find(' ')));
  }
  return out;
}

// The supervisor's and the agent's processes.
std::string Processes(const DiagnosticsInputs& in, std::string* error) {
  // On a listing error, `error` is set and the text is empty; the caller then lists the processes
  // as missing.
  auto list = platform::GetAllProcesses(std::stop_token(), in.proc_root);
  if (!list) {
    *error = list.error().Message();
    return "";
  }
  std::string out = "PID\tPGID\tSTARTED (UTC)\tNAME\n";
  for (const platform::Process& p : *list) {
    const std::string& name = p.Name();
    if (!name.starts_with("TavikSupervisor") && !name.starts_with("tavik-agent")) continue;
    out += fmt::format("{}\t{}\t{}\t{}\n", p.Pid(), p.Pgid(),
                       UTCText(p.CreateTime(), "%Y-%m-%dT%H:%M:%SZ"), name);
  }
  return out;
}

// The names of an environment file's variables, never their values.
std::string VariableNames(std::string_view text) {
  std::string out;
  // Only names are written, so no value from the file enters the bundle.
  for (const auto& [name, value] : platform::ParseEnvironmentFile(text)) out += name + "\n";
  return out;
}

void GatherService(const DiagnosticsInputs& in, Gatherer& g) {
  if (in.definition_path.empty()) {
    g.Missing("the service definition", "no service manager");
    return;
  }
  const std::string base = fs::path(in.definition_path).filename().string();
  g.AddFile("service/" + base, in.definition_path, kMaxWholeFile);
  if (in.manager == "linux-systemd") {
    const std::string unit = in.label + ".service";
    // Drop-ins beside the unit and in systemd's other folders.
    std::set<std::string> dirs = {
        fs::path(in.definition_path).parent_path().string() + "/" + unit + ".d",
        "/etc/systemd/system/" + unit + ".d", "/run/systemd/system/" + unit + ".d",
        "/usr/lib/systemd/system/" + unit + ".d", "/etc/systemd/system/service.d"};
    for (const std::string& dir : dirs) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".conf") continue;
        // The bundle name keeps the full path, e.g.
        // "service/drop-ins/etc/systemd/system/<unit>.d/a.conf".
        g.AddFile("service/drop-ins" + entry.path().string(), entry.path().string(), kMaxWholeFile);
      }
    }
    const std::string names =
        "service/" + fs::path(in.environment_file).filename().string() + ".names";
    // A missing environment file is not reported; other read errors are.
    if (!in.environment_file.empty() && g.TimeFor(names)) {
      bool unused = false;
      auto text = ReadTail(in.environment_file, kMaxWholeFile, &unused);
      if (text) {
        g.Add(names, VariableNames(*text));
      } else if (!text.error().Is(base::kNotFound)) {
        g.Missing(in.environment_file, text.error().Message());
      }
    }
    g.AddCommand("service/systemctl-show.txt", {"systemctl", "show", unit});
    // Without journald's runtime folder there is nothing to query, so the journal is listed as
    // missing instead of run.
    if (::access("/run/systemd/journal", F_OK) == 0) {
      g.AddCommand("service/journal.txt", {"journalctl", "--no-pager", "-o", "short-iso", "-n",
                                           std::to_string(kJournalLines), "-u", unit});
    } else {
      g.Missing("the journal", "journald does not run here");
    }
  } else if (in.manager == "darwin-launchd") {
    g.AddCommand("service/launchctl-print.txt", {"launchctl", "print", "system/" + in.label});
  }
}

}  // namespace

Bundle GatherDiagnostics(const DiagnosticsInputs& in) {
  Gatherer g(in);
  const settings::HomeLayout home(in.home);
  // An injected clock, when given, fixes the bundle's timestamps.
  const base::SysTime now = in.now ? in.now() : base::SysTime(std::chrono::system_clock::now());

  // What the operator's commands say; -check last among the quick ones: it goes to the network.
  if (in.status_json && g.TimeFor("commands/status.json")) {
    g.Add("commands/status.json", in.status_json());
  }

  // The home's records.
  g.AddFile("home/db.local", home.StateFile(), kMaxWholeFile);
  // The status file is optional: its absence is not listed.
  g.AddFile("home/status.json", home.StatusFile(), kMaxWholeFile, false);
  const fs::path incidents = fs::path(home.App("agent")) / status::kIncidentsDirName;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(incidents, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    g.AddFile("home/incidents/" + entry.path().filename().string(), entry.path().string(),
              kMaxWholeFile);
  }

  // The logs of the running version (and of this executable's, when another runs).
  std::set<std::string> versions = {in.version};
  if (fs::path link = fs::read_symlink(home.ExecutableLink(), ec); !ec) {
    versions.insert(link.parent_path().filename().string());
  }
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(home.Logs(), ec)) {
    const std::string name = entry.path().filename().string();
    for (const std::string& v : versions) {
      if (name.starts_with("tavik-supervisor-" + v)) logs.push_back(entry.path());
    }
  }
  // An absent logs folder is not reported; other iteration errors are.
  if (ec && ec != std::errc::no_such_file_or_directory) g.Missing(home.Logs(), ec.message());
  // Sorted so the logs are added in name order.
  std::sort(logs.begin(), logs.end());
  for (const fs::path& log : logs) {
    g.AddFile("logs/" + log.filename().string(), log.string(), in.log_tail);
  }
  for (const std::string& out : in.output_files) {
    g.AddFile("logs/" + fs::path(out).filename().string(), out, in.log_tail, false);
  }

  GatherService(in, g);

  if (g.TimeFor("processes.txt")) {
    std::string error;
    std::string text = Processes(in, &error);
    if (error.empty()) {
      g.Add("processes.txt", text);
    } else {
      g.Missing("the processes", error);
    }
  }
  if (g.TimeFor("host.txt")) g.Add("host.txt", HostFacts(in, now));

  if (in.check_json && g.TimeFor("commands/check.json")) {
    // Each of the check's network steps gets an eighth of the time left, between 100 ms and 5 s:
    // 24 s left gives 3 s, 60 s gives 5 s, 400 ms gives 100 ms.
    auto step = std::min<std::chrono::milliseconds>(std::chrono::seconds(5), g.Left() / 8);
    g.Add("commands/check.json", in.check_json(std::max(step, std::chrono::milliseconds(100))));
  }

  return g.Finish(fmt::format("Tavik Supervisor {} diagnostics of {}, {}\nhome: {}\n", in.version,
                              HostName(), UTCText(now, "%Y-%m-%dT%H:%M:%SZ"), in.home));
}

base::Result<DiagnosticsWritten> WriteDiagnostics(const DiagnosticsInputs& in) {
  // libarchive is loaded first, so a host without it fails before any gathering.
  auto lib = utils::libarchive::Load();
  if (!lib) return base::Fail(lib.error());
  const auto& a = **lib;
  const base::SysTime now = in.now ? in.now() : base::SysTime(std::chrono::system_clock::now());
  // The stem names both the default output file and the archive's top folder.
  const std::string stem =
      fmt::format("tavik-diagnostics-{}-{}", HostName(), UTCText(now, "%Y%m%d-%H%M%SZ"));
  std::string path =
      in.out.empty() ? (fs::path(in.directory) / (stem + ".tar.gz")).string() : in.out;

  Bundle bundle = GatherDiagnostics(in);

  // O_EXCL makes an existing file, or a symlink at the path, fail the open, so nothing is
  // overwritten or followed. Mode 0600 keeps the file readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("create", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // On any archive failure the partial file is unlinked, so only complete bundles remain; `closer`
  // still closes the descriptor.
  auto fail = [&](const std::string& what, archive* ar) {
    std::string why = ar != nullptr && a.archive_error_string(ar) != nullptr
                          ? a.archive_error_string(ar)
                          : "unknown error";
    ::unlink(path.c_str());
    return base::Fail(base::Errorf("write {}: {}: {}", path, what, why));
  };
  // Declared after `closer`, so the archive is freed before the descriptor is closed.
  std::unique_ptr<archive, decltype(a.archive_write_free)> ar(a.archive_write_new(),
                                                              a.archive_write_free);
  if (!ar) return fail("archive_write_new", nullptr);
  // A gzip filter over the restricted pax format, written straight to the descriptor.
  if (a.archive_write_add_filter_gzip(ar.get()) != ARCHIVE_OK ||
      a.archive_write_set_format_pax_restricted(ar.get()) != ARCHIVE_OK ||
      a.archive_write_open_fd(ar.get(), fd) != ARCHIVE_OK) {
    return fail("open", ar.get());
  }
  const auto mtime = std::chrono::system_clock::to_time_t(now);
  for (const BundleFile& f : bundle.files) {
    std::unique_ptr<archive_entry, decltype(a.archive_entry_free)> entry(a.archive_entry_new(),
                                                                         a.archive_entry_free);
    if (!entry) return fail(f.name, ar.get());
    const std::string name = stem + "/" + f.name;
    a.archive_entry_set_pathname(entry.get(), name.c_str());
    // The size is set before the header, and the data written must match it exactly.
    a.archive_entry_set_size(entry.get(), static_cast<la_int64_t>(f.content.size()));
    a.archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Every entry is a regular file with mode 0600 and the same mtime, `now`.
    a.archive_entry_set_perm(entry.get(), 0600);
    a.archive_entry_set_mtime(entry.get(), mtime, 0);
    if (a.archive_write_header(ar.get(), entry.get()) != ARCHIVE_OK) {
      return fail(f.name, ar.get());
    }
    // Empty content skips the data call; a short write counts as a failure.
    if (!f.content.empty() && a.archive_write_data(ar.get(), f.content.data(), f.content.size()) !=
                                  static_cast<la_ssize_t>(f.content.size())) {
      return fail(f.name, ar.get());
    }
  }
  // Closing flushes the gzip trailer, so the size read below is the final compressed size.
  if (a.archive_write_close(ar.get()) != ARCHIVE_OK) return fail("close", ar.get());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  // Synced before the path is reported, so the named file is on disk.
  if (::fsync(fd) != 0) return base::Fail(base::PathError("fsync", path, errno));
  return DiagnosticsWritten{path, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace tavik::service
