// Installation of the agent: the version file, the package (download or local override), its
// check and extraction, and the association with the supervisor at the backend.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "api/endpoints.h"
#include "api/request_headers.h"
#include "api/send_request.h"
#include "apps/agent/agent.h"
#include "apps/agent/agent_log.h"
#include "apps/download_server.h"
#include "platform/scoped_fd.h"
#include "settings/home_layout.h"
#include "signing/package_check.h"
#include "utils/archive.h"
#include "utils/checksum.h"
#include "utils/download.h"
#include "utils/files.h"

namespace tavik::apps::agent {

namespace {

namespace fs = std::filesystem;

// Creates `dir` and its missing parents with 0755 (minus the file-creation mask).
base::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", dir, ec.message()));
  return {};
}

// The agent's request headers: the supervisor's signed token beside the agent's version header.
base::Result<api::Headers> createReqHeaders(std::string_view version, const base::Clock& clock) {
  return api::CreateReqHeaders(log, api::kAgentSupervisorVersionHeader, version, clock);
}

}  // namespace

std::string Agent::installedVersion() const {
  auto folder = AgentFolder();
  if (!folder) {
    log.Warning("Error while reading version file: {}", folder.error());
    return "unknown";
  }
  return ReadVersionFile(log, "agent", *folder);
}

base::Status Agent::writeVersionFile(const std::string& folder) const {
  if (auto st = MakeDirs(folder); !st) {
    return base::Fail(base::Wrap("error creating agent folder", st.error()));
  }
  return platform::WriteWholeFile((fs::path(folder) / kVersionFileName).string(), GetVersion(),
                                  0644);
}

base::Status Agent::createAgentFolder(const std::string& folder) const {
  log.Info("Creating agent folder: {}", folder);
  return MakeDirs(folder);
}

base::Status Agent::Install(std::stop_token stop, const api::options::Supervisor& options) {
  log.Info("Installing app");
  RecoverInterruptedSwap();
  std::string installed = installedVersion();
  if (installed == GetVersion()) {
    // After a crash the update loop restarts the agent once the crash's delay has passed; a
    // start here, in the cycle the crash itself asked for, would skip that delay, and every
    // immediate crash would queue one more cycle (a restart storm past the crash loop).
    if (NeedsRestart()) {
      log.Info("App already installed; its restart after a crash is pending");
      return {};
    }
    log.Info("App already installed; starting if not running");
    return Start(stop);
  }
  if (auto st = ChangeVersion(stop, installed); !st) {
    SetState(state::State::kError);
    return st;
  }
  if (auto st = associateAgent(stop, options); !st) {
    log.Error("Error while associating agent {} to supervisor {}: {}", GetID(), options.id,
              st.error());
  }
  return {};
}

base::Status Agent::SetUp(std::stop_token stop, const std::string& folder) {
  if (auto st = createAgentFolder(folder); !st) {
    return base::Fail(base::Wrap("error creating agent folder", st.error()));
  }

  auto package = download(stop, folder);
  if (!package) return base::Fail(base::Wrap("error downloading file", package.error()));
  const auto& [path, from_override] = *package;

  if (from_override) {
    log.Info("Skipping checksum validation for local override file");
  } else if (!utils::ValidateChecksum(path, GetChecksum())) {
    return base::Fail(base::Errorf("invalid checksum for agent file, stopping installation"));
  } else if (auto st = checkSignature(stop, path); !st) {
    return st;
  }

  if (auto st = utils::UncompressFile(path, folder, ".zip"); !st) {
    return base::Fail(base::Wrap("error extracting agent file", st.error()));
  }
  if (std::error_code ec; !fs::remove(path, ec) && ec) {
    log.Warning("Error removing downloaded file: {}", ec.message());
  }

  // A package without the executable must not be recorded as installed: the version file would
  // stop every later poll from installing again while nothing can start.
  std::string executable = (fs::path(folder) / kExecutableName).string();
  if (std::error_code ec; !fs::is_regular_file(executable, ec)) {
    return base::Fail(base::Errorf("invalid agent package: no {} in it", kExecutableName));
  }

  log.Info("Not on Windows, skipping firewall rules update");
  // Written last: a folder with a version file is complete. Without it the folder is never
  // switched to (the installed agent would not be found by the next poll either).
  if (auto st = writeVersionFile(folder); !st) {
    return base::Fail(base::Wrap("error writing version file", st.error()));
  }
  return {};
}

base::Result<std::pair<std::string, bool>> Agent::download(std::stop_token stop,
                                                           const std::string& folder) {
  // A failed or missing override is never reported: the download takes its place.
  if (auto local = checkLocalOverride(folder); local) return std::pair{*local, true};

  Record r = Snapshot();
  std::string url = DownloadBaseURL() + api::AgentPackagePath(r.env, getOS(), r.version, getArch());
  log.Info("Downloading agent from {} into {}", url, folder);
  api::HTTPClient& http = context_.http;
  auto path = utils::DownloadFile(http, stop, url, kDownloadFallbackName, folder);
  if (!path) return base::Fail(path.error());
  return std::pair{*path, false};
}

base::Status Agent::checkSignature(std::stop_token stop, const std::string& path) {
  // The same words as the download's URL: a signature names the package that was asked for.
  Record r = Snapshot();
  std::string url = DownloadBaseURL() + api::AgentPackagePath(r.env, getOS(), r.version, getArch());
  return signing::CheckDownloadedPackage(context_.http, stop, url, path,
                                         {std::string(kName), r.version, getOS(), getArch()}, log);
}

base::Result<std::string> Agent::checkLocalOverride(const std::string& folder) const {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  std::string override_path = settings::HomeLayout(*home).AgentOverride();
  struct stat st {};
  if (::stat(override_path.c_str(), &st) != 0) {
    return base::Fail(base::PathError("stat", override_path, errno));
  }
  log.Info("Found local agent override at {}, using instead of download", override_path);

  platform::ScopedFd src(::open(override_path.c_str(), O_RDONLY | O_CLOEXEC), override_path);
  if (!src.valid()) {
    return base::Fail(base::Wrap("failed to open local override file",
                                 base::PathError("open", override_path, errno)));
  }
  std::string copy_path = (fs::path(folder) / kOverrideCopyName).string();
  platform::ScopedFd dst(::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
                         copy_path);
  if (!dst.valid()) {
    return base::Fail(
        base::Wrap("failed to create destination file", base::PathError("open", copy_path, errno)));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(base::Wrap("failed to copy local override file",
                                   base::PathError("read", override_path, errno)));
    }
    if (n == 0) break;
    if (auto st = platform::WriteAll(dst.get(), buf, static_cast<std::size_t>(n), copy_path); !st) {
      return base::Fail(base::Wrap("failed to copy local override file", st.error()));
    }
  }
  log.Info("Copied local agent override to {}", copy_path);
  return copy_path;
}

base::Status Agent::associateAgent(std::stop_token stop, const api::options::Supervisor& options) {
  log.Info("Associating supervisor to agent in API");
  auto headers = createReqHeaders(options.version, Clock());
  if (!headers) return base::Fail(base::Wrap("failed to create request headers", headers.error()));

  std::string body;
  try {
    body = nlohmann::json{{"agent_secret_key", GetSecretKey()}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("failed to marshal body: {}", e.what()));
  }

  api::HTTPClient& http = context_.http;
  auto resp = api::SendRequest(http, stop, options.env, "POST", api::AssociatePath(options.id),
                               body, *headers);
  if (!resp) return base::Fail(base::Wrap("failed to send request to api", resp.error()));
  if (resp->status_code == 200) {
    log.Info("Supervisor successfully associated to agent");
    return {};
  }
  return base::Fail(base::Errorf("failed to associate supervisor to agent: {}. Body: {}",
                                 resp->status, resp->body));
}

}  // namespace tavik::apps::agent
