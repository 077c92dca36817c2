// The installer of a new supervisor version: its name and URL, the download, the checksum check
// and the extraction of the executable.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "api/endpoints.h"
#include "build_config.h"
#include "platform/command.h"
#include "settings/settings.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_log.h"
#include "supervisor/upgrade_internal.h"
#include "utils/archive.h"
#include "utils/checksum.h"
#include "utils/clean_path.h"
#include "utils/download.h"
#include "utils/scoped_fd.h"

namespace tavik::supervisor {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

constexpr std::chrono::seconds kInstallerDownloadTimeout{280};
constexpr long kMaxRedirects = 10;

std::string DownloadBaseURL() {
  const char* v = std::getenv("TAVIK_DOWNLOAD_BASE_URL");
  if (v != nullptr && *v != '\0') return v;
  return std::string(build::kDownloadBaseURL);
}

std::string MachineArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return m;
}

// What the transfer's callbacks share with downloadFile on the calling thread.
struct Transfer {
  CURL* easy = nullptr;
  int fd = -1;
  std::string path;
  std::stop_token stop;
  long bad_status = 0;
  bool body_started = false;
  std::optional<Error> write_error;
};

long ResponseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  long code = ResponseCode(t->easy);
  if (code != 200) {
    // Only a 200 answer is the installer; nothing of another answer reaches the file.
    t->bad_status = code;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body_started = true;
  if (auto st = utils::WriteAll(t->fd, data, len, t->path); !st) {
    t->write_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// The response body: the easy handle and the multi handle that drives it, closed with CloseBody.
class InstallerResponse {
 public:
  InstallerResponse() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  InstallerResponse(const InstallerResponse&) = delete;
  InstallerResponse& operator=(const InstallerResponse&) = delete;
  ~InstallerResponse() { utils::CloseBody(SupervisorLog(), *this); }

  [[nodiscard]] bool ok() const { return easy_ != nullptr && multi_ != nullptr; }
  [[nodiscard]] CURL* easy() const { return easy_; }
  [[nodiscard]] CURLM* multi() const { return multi_; }
  void set_attached() { attached_ = true; }

  base::Status Close() {
    base::Status result;
    if (attached_) {
      CURLMcode mc = curl_multi_remove_handle(multi_, easy_);
      if (mc != CURLM_OK) result = Fail(Error(curl_multi_strerror(mc)));
      attached_ = false;
    }
    if (easy_ != nullptr) curl_easy_cleanup(std::exchange(easy_, nullptr));
    if (multi_ != nullptr) curl_multi_cleanup(std::exchange(multi_, nullptr));
    return result;
  }

 private:
  CURL* easy_;
  CURLM* multi_;
  bool attached_ = false;
};

base::Status RemoveAllIfPresent(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(base::Errorf("unlinkat {}: {}", path, ec.message()));
  return {};
}

}  // namespace

std::string Supervisor::installerExtension() const {
  std::string os = Upgrade.os.empty() ? std::string(settings::OS()) : Upgrade.os;
  return os == "darwin" ? ".pkg" : ".tar.gz";
}

std::string Supervisor::installer(const std::string& version) const {
  std::string os = Upgrade.os.empty() ? std::string(settings::OS()) : Upgrade.os;
  std::string arch = Upgrade.arch.empty() ? MachineArch() : Upgrade.arch;
  return fmt::format("TavikSupervisorInstall-{}-{}-v{}{}", os, arch, version,
                     installerExtension());
}

std::string Supervisor::installerURL(const std::string& version, const std::string& env) const {
  std::string os = Upgrade.os.empty() ? std::string(settings::OS()) : Upgrade.os;
  return DownloadBaseURL() + api::SupervisorInstallerPath(env, os, installer(version));
}

base::Status Supervisor::downloadFile(std::stop_token ctx, const std::string& url,
                                      const std::string& path) {
  auto& log = SupervisorLog();
  log.Info("Downloading file from {} to {}", url, path);

  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) {
    Error err = base::Errorf("mkdir {}: {}", fs::path(path).parent_path().string(), ec.message());
    return Fail(base::Wrapf(err, "error creating directory before download: {}", err));
  }
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) {
    Error err = utils::PathError("open", path, errno);
    return Fail(base::Wrapf(err, "error creating file before download: {}", err));
  }
  // The file closes after the response (declared first); a close failure is only logged.
  struct File {
    int fd;
    ~File() {
      if (::close(fd) != 0) {
        SupervisorLog().Error("unable to close file from updater downloadFile {}",
                              std::strerror(errno));
      }
    }
  } file{raw};

  auto request_error = [&](Error cause) {
    return Fail(base::Wrapf(cause, "error creating request for URL {}: {}", url, cause));
  };
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    CURLUcode uc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                         CURLU_NON_SUPPORT_SCHEME)
                          : CURLUE_OUT_OF_MEMORY;
    if (uc != CURLUE_OK) return request_error(Error(curl_url_strerror(uc)));
  }
  InstallerResponse response;
  if (!response.ok()) return request_error(Error("cannot create a curl handle"));

  Transfer t;
  t.easy = response.easy();
  t.fd = file.fd;
  t.path = path;
  t.stop = ctx;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  CURL* easy = response.easy();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kInstallerDownloadTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  CURLMcode mc = curl_multi_add_handle(response.multi(), easy);
  if (mc != CURLM_OK) return request_error(Error(curl_multi_strerror(mc)));
  response.set_attached();

  bool canceled = false;
  CURLcode result = CURLE_OK;
  {
    // A stop wakes the poll at once instead of at its next time-out.
    CURLM* multi = response.multi();
    std::stop_callback wake(ctx, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.stop_requested()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
  }

  std::optional<Error> cause;
  if (canceled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.stop_requested())) {
    cause = base::KindError(base::kCanceled);
  } else if (t.write_error) {
    return Fail(base::Wrapf(*t.write_error, "error copying file after download: {}",
                            *t.write_error));
  } else if (mc != CURLM_OK) {
    cause = Error(curl_multi_strerror(mc));
  } else if (t.bad_status != 0 || (result == CURLE_OK && ResponseCode(easy) != 200)) {
    return Fail(base::Errorf("downloadFile failed with Status Code {}",
                             t.bad_status != 0 ? t.bad_status : ResponseCode(easy)));
  } else if (result != CURLE_OK) {
    const base::ErrorKind* kind = result == CURLE_OPERATION_TIMEDOUT ? &base::kTimeout : nullptr;
    cause = Error(errbuf[0] != '\0' ? errbuf.data() : curl_easy_strerror(result), kind);
  }
  if (cause) {
    if (t.body_started) {
      return Fail(base::Wrapf(*cause, "error copying file after download: {}", *cause));
    }
    return Fail(base::Wrapf(*cause, "error downloading file at URL {}: {}", url, *cause));
  }
  log.Info("Successfully downloaded file from {} to {}", url, path);
  return {};
}

base::Status Supervisor::prepareInstaller(std::stop_token ctx, const std::string& installer_path,
                                          const api::res::AppConfig& config) {
  SupervisorLog().Info("updating Tavik Supervisor Software to targetVersion {}.", config.Version);
  auto home = UpgradeHome();
  if (!home) return Fail(home.error());
  std::string url = installerURL(config.Version, State->Env());
  if (auto st = downloadFile(ctx, url, installer_path); !st) {
    return Fail(base::Wrapf(st.error(), "error while downloading update. URL = {}, Path = {}, "
                                        "Error: {}",
                            url, installer_path, st.error()));
  }
  if (!utils::ValidateChecksum(installer_path, config.Checksum)) {
    return Fail(base::Errorf("checksum validation failed for installer at path {}",
                             installer_path));
  }
  if (auto st = extractSupervisor(installer_path, utils::JoinPath(*home, config.Version),
                                  config.Version);
      !st) {
    return Fail(base::Wrapf(st.error(), "error while extracting installer. Path = {}, Error: {}",
                            installer_path, st.error()));
  }
  return {};
}

base::Status Supervisor::extractSupervisor(const std::string& installer_path,
                                           const std::string& dest, const std::string& version) {
  SupervisorLog().Info("Extracting installer {} to {}", installer_path, dest);
  std::string os = Upgrade.os.empty() ? std::string(settings::OS()) : Upgrade.os;
  std::string tmp = utils::JoinPath(dest, "tmp");
  if (os == "darwin") {
    auto r = platform::RunCommand({"pkgutil", "--expand-full", installer_path, tmp},
                                  {.capture_output = false});
    if (!r) return Fail(r.error());
    if (!r->Success()) return Fail(internal::ExitError(*r));
  } else {
    if (auto st = utils::UntarFile(installer_path, tmp); !st) return st;
  }
  std::string from = utils::JoinPath(
      tmp, fmt::format("Payload/Library/TavikSupervisor/{}/{}", version, internal::kExecutableName));
  std::string to = utils::JoinPath(dest, std::string(internal::kExecutableName));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(base::Errorf("rename {} {}: {}", from, to, std::strerror(errno)));
  }
  for (const std::string& p : {tmp, utils::JoinPath(dest, "installer"), installer_path}) {
    if (auto st = RemoveAllIfPresent(p); !st) return st;
  }
  return {};
}

}  // namespace tavik::supervisor
