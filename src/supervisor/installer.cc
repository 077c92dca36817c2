// The installer of a new supervisor version: its name and URL, the download, the checksum check
// and the extraction of the executable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "api/endpoints.h"
#include "apps/download_server.h"
#include "build_config.h"
#include "platform/command.h"
#include "platform/scoped_fd.h"
#include "settings/settings.h"
#include "signing/package_check.h"
#include "supervisor/self_upgrade.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "supervisor/upgrade_internal.h"
#include "utils/archive.h"
#include "utils/checksum.h"
#include "utils/clean_path.h"
#include "utils/download.h"
#include "utils/host.h"
#include "utils/private_files.h"

namespace tavik::supervisor {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

// The timeout passed to FetchToFile for the whole installer download in downloadFile.
constexpr std::chrono::seconds kInstallerDownloadTimeout{280};
// Owner-only read, write and execute. It is applied to the extracted executable as the very last
// step of extractSupervisor.
constexpr mode_t kExecutableMode = 0700;
constexpr mode_t kVersionDirMode = 0750;

// Used both as FetchToFile's accept predicate and as the status check after it. Only exactly 200
// counts, so a 201 or 204 still fails the download.
bool IsOK(int status) { return status == 200; }

// Removing a path that does not exist is not an error, so any leftover in extractSupervisor's list
// may already be gone. A real failure is reported with "unlinkat" wording.
base::Status RemoveAllIfPresent(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(base::Errorf("unlinkat {}: {}", path, ec.message()));
  return {};
}

}  // namespace

// A non-empty s_.Upgrade.os override wins over the build's OS. Only "darwin" gets ".pkg"; every
// other OS gets ".tar.gz", and extractSupervisor picks its unpacking by the same test.
std::string SelfUpgrade::installerExtension() const {
  std::string os = s_.Upgrade.os.empty() ? std::string(settings::OS()) : s_.Upgrade.os;
  return os == "darwin" ? ".pkg" : ".tar.gz";
}

// For os "linux", arch "amd64" and version "1.2.3" this gives
// "TavikSupervisorInstall-linux-amd64-v1.2.3.tar.gz". The "v" is always prepended, so the version
// is expected without one.
std::string SelfUpgrade::installer(const std::string& version) const {
  std::string os = s_.Upgrade.os.empty() ? std::string(settings::OS()) : s_.Upgrade.os;
  std::string arch = s_.Upgrade.arch.empty() ? utils::CPUArch() : s_.Upgrade.arch;
  return fmt::format("TavikSupervisorInstall-{}-{}-v{}{}", os, arch, version, installerExtension());
}

// The installer's file name is placed into the env- and OS-specific path after the download base
// URL. The same URL later goes to the signature check.
std::string SelfUpgrade::installerURL(const std::string& version, const std::string& env) const {
  std::string os = s_.Upgrade.os.empty() ? std::string(settings::OS()) : s_.Upgrade.os;
  return apps::DownloadBaseURL() + api::SupervisorInstallerPath(env, os, installer(version));
}

// Creates missing parent folders, truncates any earlier file at path, then streams the response
// into it.
base::Status SelfUpgrade::downloadFile(std::stop_token ctx, const std::string& url,
                                       const std::string& path) {
  auto& log = SupervisorLog();
  log.Info("Downloading file from {} to {}", url, path);

  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) {
    Error err = base::Errorf("mkdir {}: {}", fs::path(path).parent_path().string(), ec.message());
    return Fail(base::Wrap("error creating directory before download", err));
  }
  // The umask filters 0666. O_TRUNC drops whatever an earlier, interrupted download left at this
  // path.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) {
    Error err = base::PathError("open", path, errno);
    return Fail(base::Wrap("error creating file before download", err));
  }
  // The file closes after the response (declared first); a close failure is only logged.
  struct File {
    int fd;
    ~File() {
      if (::close(fd) != 0) {
        SupervisorLog().Error("unable to close file from updater downloadFile {}",
                              base::ErrnoText(errno));
      }
    }
  } file{raw};

  // Only a 200 answer is the installer; nothing of another answer reaches the file.
  auto status = utils::FetchToFile(s_.HTTP(), ctx, url, file.fd, path,
                                   {.timeout = kInstallerDownloadTimeout, .accept = IsOK});
  // Fetch errors come back unwrapped. prepareInstaller's download_failed adds the URL and the
  // path.
  if (!status) return Fail(status.error());
  if (!IsOK(*status)) {
    return Fail(base::Errorf("downloadFile failed with Status Code {}", *status));
  }
  log.Info("Successfully downloaded file from {} to {}", url, path);
  return {};
}

// The steps run strictly in order: private folder, download, checksum, signature, extraction. An
// installer failing either check never has its executable moved into dest. An empty dest defaults
// to the version's folder in the home.
base::Status SelfUpgrade::prepareInstaller(std::stop_token ctx, const std::string& installer_path,
                                           const api::res::AppConfig& config, std::string dest) {
  SupervisorLog().Info("updating Tavik Supervisor Software to targetVersion {}.", config.Version);
  const settings::HomeLayout& home = s_.Home();
  if (dest.empty()) dest = home.Version(config.Version);
  std::string url = installerURL(config.Version, s_.State->Env());
  auto download_failed = [&](const Error& err) {
    return Fail(base::Wrapf(err, "error while downloading update. URL = {}, Path = {}, Error", url,
                            installer_path));
  };
  // The installer holds the executable, and with it the signing key and the error-tracking
  // token: its folder is closed to other users before anything arrives in it.
  if (auto st = utils::MakePrivateDir(dest, kVersionDirMode); !st) {
    return download_failed(base::Wrap("error creating directory before download", st.error()));
  }
  if (auto st = downloadFile(ctx, url, installer_path); !st) return download_failed(st.error());
  // A checksum mismatch returns without the download wrapper and leaves the downloaded file where
  // it is.
  if (!utils::ValidateChecksum(installer_path, config.Checksum)) {
    return Fail(
        base::Errorf("checksum validation failed for installer at path {}", installer_path));
  }
  // The words of the installer's own name: its signature must name that very installer.
  std::string os = s_.Upgrade.os.empty() ? std::string(settings::OS()) : s_.Upgrade.os;
  std::string arch = s_.Upgrade.arch.empty() ? utils::CPUArch() : s_.Upgrade.arch;
  if (auto st = signing::CheckDownloadedPackage(s_.HTTP(), ctx, url, installer_path,
                                                {"supervisor", config.Version, os, arch},
                                                SupervisorLog());
      !st) {
    return Fail(st.error());
  }
  if (auto st = extractSupervisor(installer_path, dest, config.Version); !st) {
    return Fail(base::Wrapf(st.error(), "error while extracting installer. Path = {}, Error",
                            installer_path));
  }
  return {};
}

// Unpacks into dest/tmp and moves the executable out of the payload tree into dest. It then
// removes tmp, any dest/installer folder and the downloaded installer itself.
base::Status SelfUpgrade::extractSupervisor(const std::string& installer_path,
                                            const std::string& dest, const std::string& version) {
  SupervisorLog().Info("Extracting installer {} to {}", installer_path, dest);
  std::string os = s_.Upgrade.os.empty() ? std::string(settings::OS()) : s_.Upgrade.os;
  std::string tmp = utils::JoinPath(dest, "tmp");
  if (os == "darwin") {
    // Failure is decided by pkgutil's exit status alone; its output is not captured.
    auto r = platform::RunCommand({"pkgutil", "--expand-full", installer_path, tmp},
                                  {.capture_output = false});
    if (!r) return Fail(r.error());
    if (!r->Success()) return Fail(r->ExitError());
  } else {
    if (auto st = utils::UntarFile(installer_path, tmp); !st) return st;
  }
  // For version "1.2.3" this is tmp/Payload/Library/TavikSupervisor/1.2.3/ followed by the
  // executable's name. The tarball must therefore use the same layout as an expanded package.
  std::string from = utils::JoinPath(tmp, fmt::format("Payload/Library/TavikSupervisor/{}/{}",
                                                      version, internal::kExecutableName));
  std::string to = utils::JoinPath(dest, std::string(internal::kExecutableName));
  // Both paths lie under dest, so the rename stays on one file system. It replaces any executable
  // already at `to`.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(base::Errorf("rename {} {}: {}", from, to, base::ErrnoText(errno)));
  }
  // The first path that cannot be removed returns at once. Later leftovers stay, and the access
  // restriction below is skipped.
  for (const std::string& p : {tmp, utils::JoinPath(dest, "installer"), installer_path}) {
    if (auto st = RemoveAllIfPresent(p); !st) return st;
  }
  // The executable carries secrets: readable by root only, its folder by root's group at most.
  if (auto st = utils::RestrictAccess(to, kExecutableMode); !st) return st;
  return utils::RestrictAccess(dest, kVersionDirMode);
}

}  // namespace tavik::supervisor
