/*
 * Builds the download server's archives in memory with libarchive and writes them through
 * WriteFileAtomically, and signs packages by running the minisign tool. Every archive goes through
 * WriteArchive, which fixes entry times, owners and the gzip header time so that equal inputs give
 * equal bytes. BuildAgentPackage and BuildInstaller only choose the format and the entry list.
 * SignPackage writes the signature under a dot-prefixed name and renames it beside the package
 * once minisign exits with 0.
 */
#include "devbackend/packages.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <memory>
#include <vector>

#include "devbackend/files.h"

namespace tavik::devbackend {
namespace {

// 2020-01-01T00:00:00Z: a fixed time stamp keeps archives byte-identical between runs.
constexpr time_t kEntryTime = 1577836800;

// content is a view, so its bytes must outlive the WriteArchive call; directories carry none.
struct Entry {
  std::string name;
  bool directory = false;
  std::string_view content;
};

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

base::Error ArchiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Errorf("{}: {}", what, msg != nullptr ? msg : "unknown archive error");
}

// Writes the archive into memory first, so that the file on disk is replaced in one step.
base::Result<std::string> WriteArchive(bool zip, const std::vector<Entry>& entries) {
  ArchivePtr a(archive_write_new(), &archive_write_free);
  if (!a) return base::Fail(base::Errorf("cannot create archive writer"));
  int rc = zip ? archive_write_set_format_zip(a.get()) : archive_write_set_format_ustar(a.get());
  if (rc != ARCHIVE_OK) return base::Fail(ArchiveError(a.get(), "cannot set archive format"));
  if (!zip) {
    if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) {
      return base::Fail(ArchiveError(a.get(), "cannot add gzip compression"));
    }
    // Without this the gzip header carries the current time and the checksum changes each run.
    (void)archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  }
  // No padding to a whole block: bytes after a zip archive's directory confuse some readers.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  std::string out;
  // A lambda without captures converts to the plain function pointer libarchive takes. client is
  // &out, and returning n tells libarchive that every byte was taken.
  auto write_cb = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(a.get(), &out, nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "cannot open archive"));
  }
  for (const auto& e : entries) {
    EntryPtr entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), e.directory ? AE_IFDIR : AE_IFREG);
    // Files and directories alike get 0755, owner 0:0 and kEntryTime, so the bytes depend neither
    // on the building host nor on the time.
    archive_entry_set_perm(entry.get(), 0755);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    archive_entry_set_mtime(entry.get(), kEntryTime, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return base::Fail(ArchiveError(a.get(), fmt::format("cannot add {}", e.name)));
    }
    // Empty content, as for every directory here, writes no data after the header, whose size is
    // then 0.
    if (!e.content.empty() && archive_write_data(a.get(), e.content.data(), e.content.size()) < 0) {
      return base::Fail(ArchiveError(a.get(), fmt::format("cannot write {}", e.name)));
    }
  }
  // Closing writes the trailer and flushes the compression, so out is complete only after this
  // call.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "cannot finish archive"));
  }
  return out;
}

base::Status WriteArchiveFile(const std::filesystem::path& dest, bool zip,
                              const std::vector<Entry>& entries) {
  auto data = WriteArchive(zip, entries);
  // The archive error is wrapped with the destination, so the message names the file being built.
  if (!data) return base::Fail(base::Wrapf(data.error(), "cannot build {}", dest.string()));
  return WriteFileAtomically(dest, *data, 0644);
}

}  // namespace

std::string HostArch() {
  struct utsname u {};
  // A failed uname falls back to "amd64"; other machine names pass through, so "riscv64" stays
  // "riscv64".
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return m;
}

bool IsSafePathElement(std::string_view s) {
  // Only ASCII letters, digits, ".", "_" and "-" pass, so no separator can appear; "1.0.0" and
  // even "..." are accepted.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string AgentPackageName(std::string_view version, std::string_view os, std::string_view arch) {
  return fmt::format("tavik-software-agentv2-{}-{}-{}.zip", version, os, arch);
}

std::string InstallerName(std::string_view version, std::string_view os, std::string_view arch) {
  // E.g. version 1.0.0, os linux and arch arm64 give
  // TavikSupervisorInstall-linux-arm64-v1.0.0.tar.gz.
  return fmt::format("TavikSupervisorInstall-{}-{}-v{}{}", os, arch, version,
                     os == "darwin" ? ".pkg" : ".tar.gz");
}

std::filesystem::path AgentPackagePath(const std::filesystem::path& download_dir,
                                       std::string_view env, std::string_view os,
                                       std::string_view name) {
  std::filesystem::path p = download_dir / "agentv2";
  // An empty env adds no level: dl/agentv2/linux/x.zip, against dl/agentv2/staging/linux/x.zip for
  // env "staging".
  if (!env.empty()) p /= env;
  return p / os / name;
}

std::filesystem::path InstallerPath(const std::filesystem::path& download_dir, std::string_view env,
                                    std::string_view os, std::string_view name) {
  std::filesystem::path p = download_dir / "supervisor";
  if (!env.empty()) p /= env;
  return p / os / name;
}

base::Status BuildAgentPackage(const std::filesystem::path& dest,
                               std::string_view agent_executable) {
  return WriteArchiveFile(dest, true, {{"tavik-agent", false, agent_executable}});
}

std::string PackageComment(std::string_view product, std::string_view version,
                           std::string_view os, std::string_view arch) {
  return fmt::format("tavik-package {} {} {} {}", product, version, os, arch);
}

std::filesystem::path SignatureFile(const std::filesystem::path& package) {
  // Appends to the whole name rather than replacing the extension, so p.zip gives p.zip.minisig.
  return package.string() + ".minisig";
}

base::Status SignPackage(const std::filesystem::path& package,
                         const std::filesystem::path& secret_key, std::string_view comment) {
  const std::filesystem::path sig = SignatureFile(package);
  // A name with a leading "." is a write in progress (never listed, never served as a package).
  const std::filesystem::path tmp = package.parent_path() / ("." + sig.filename().string());
  // -S signs, -s names the secret key, -m the file, -x where the signature goes and -t the trusted
  // comment.
  std::vector<std::string> args = {"minisign", "-S",           "-s",          secret_key.string(),
                                   "-m",       package.string(), "-x",        tmp.string(),
                                   "-t",       std::string(comment)};
  std::vector<char*> argv;
  // argv points into the strings of args, which outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the child, except through the dup2 below, which gives stdout
  // and stderr copies without the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, so any read of input ends at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Output beyond 64 KiB is discarded, but the pipe is still drained until end of file, so
      // minisign does not block on a full pipe.
      if (output.size() < 64 * 1024) output.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  if (rc != 0) {
    // posix_spawnp returns its error number instead of setting errno.
    return base::Fail(base::Errorf("cannot run minisign (install Debian's minisign): {}",
                                   std::strerror(rc)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal also counts as failure. The temporary file is removed, and minisign's
  // captured output becomes the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return base::Fail(base::Errorf("minisign could not sign {}: {}", package.string(), output));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, sig, ec);
  if (ec) return base::Fail(base::Errorf("rename {}: {}", tmp.string(), ec.message()));
  return {};
}

base::Status BuildInstaller(const std::filesystem::path& dest, std::string_view version,
                            std::string_view executable) {
  std::string dir = fmt::format("Payload/Library/TavikSupervisor/{}/", version);
  return WriteArchiveFile(dest, false,
                          {{"Payload/", true, {}},
                           {"Payload/Library/", true, {}},
                           {"Payload/Library/TavikSupervisor/", true, {}},
                           {dir, true, {}},
                           {dir + "TavikSupervisorService", false, executable}});
}

}  // namespace tavik::devbackend
