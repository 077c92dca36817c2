/*
 * Carries out the browser installs. Each installer either runs a fixed list of package-manager
 * commands through a CommandRunner, or downloads a package into a temporary directory and installs
 * or unpacks it, then reports the executable path. newChromeInstaller picks the installer by
 * looking for platform words in the lowered platform name. NewChromeInstaller wires in the real
 * runner (platform::RunCommand) and downloader (utils::DownloadFile). The first failing step ends
 * an install, with its context wrapped round the cause.
 */
#include "apps/chromium/installer.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "api/endpoints.h"
#include "apps/chromium/chromium.h"
#include "apps/chromium/chromium_log.h"
#include "apps/download_server.h"
#include "platform/command.h"
#include "settings/home_layout.h"
#include "signing/package_check.h"
#include "transfer/curl_http_client.h"
#include "utils/archive.h"
#include "utils/download.h"

namespace tavik::apps::chromium {

namespace {

namespace fs = std::filesystem;

// A fresh directory in the system's temporary area, removed with everything in it when the
// holder goes.
class TempDir {
 public:
  // mkdtemp replaces the six X's in place with a unique suffix, so after success pattern holds the
  // created directory's path.
  static base::Result<TempDir> Make(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Fail(base::PathError("mkdtemp", pattern, errno));
    }
    return TempDir(pattern);
  }
  // Moving empties the source's path, so only the new holder removes the directory. Assignment is
  // deleted, so each holder keeps the directory it was made with.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind silently.
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// One command of a fixed install sequence: the program, its arguments and the context that
// prefixes its error.
struct Step {
  const char* name;
  std::vector<std::string> args;
  const char* failure;  // "<context>" of "<context>: <cause>"
};

// Runs the steps in order and stops at the first failure, so for example apt-get install never
// runs after a failed apt-get update. The error reads "apt update failed: exit status N".
base::Status RunSteps(CommandRunner& runner, std::stop_token stop, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    if (auto st = runner.Run(stop, step.name, step.args); !st) {
      return base::Fail(base::Wrap(step.failure, st.error()));
    }
  }
  return {};
}

}  // namespace

base::Status ExecRunner::Run(std::stop_token stop, const std::string& name,
                             const std::vector<std::string>& args) {
  if (stop.stop_requested()) return base::Fail(base::KindError(base::kCanceled));
  // argv[0] is the program name itself, followed by the step's arguments.
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::CommandOptions options;
  options.capture_output = false;
  auto result = platform::RunCommand(argv, options);
  if (!result) return base::Fail(result.error());
  // Success covers the exit status: a non-zero code or an ending by signal becomes the ExitError.
  if (!result->Success()) return base::Fail(result->ExitError());
  return {};
}

base::Result<std::string> HTTPDownloader::Download(std::stop_token stop, const std::string& url,
                                                   const std::string& file_name,
                                                   const std::string& dest_dir) {
  return utils::DownloadFile(stop, url, file_name, dest_dir);
}

// The PPA is added before apt-get update, so the update fetches its package lists before chromium
// is installed.
base::Result<InstallResult> UbuntuPPAInstaller::Install(std::stop_token stop) {
  auto st = RunSteps(
      *runner_, stop,
      {{"apt-get",
        {"install", "-y", "software-properties-common"},
        "installing software-properties-common"},
       {"add-apt-repository", {"-y", "ppa:xtradeb/apps"}, "adding xtradeb/apps PPA"},
       {"apt-get", {"update"}, "apt update failed"},
       {"apt-get", {"install", "-y", "chromium"}, "apt install chromium failed"},
       {"apt-get", {"install", "-y", "fonts-liberation"}, "apt install fonts-liberation failed"}});
  if (!st) return base::Fail(st.error());
  return InstallResult{"/usr/bin/chromium"};
}

base::Result<InstallResult> AptInstaller::Install(std::stop_token stop) {
  auto st = RunSteps(*runner_, stop,
                     {{"apt-get", {"update"}, "apt update failed"},
                      {"apt-get", {"install", "-y", "chromium"}, "apt install failed"}});
  if (!st) return base::Fail(st.error());
  return InstallResult{"/usr/bin/chromium"};
}

base::Result<InstallResult> DNFInstaller::Install(std::stop_token stop) {
  auto st =
      RunSteps(*runner_, stop, {{"dnf", {"install", "-y", "chromium"}, "dnf install failed"}});
  if (!st) return base::Fail(st.error());
  return InstallResult{"/usr/bin/chromium-browser"};
}

base::Result<InstallResult> BrewInstaller::Install(std::stop_token stop) {
  auto st = RunSteps(*runner_, stop,
                     {{"brew", {"install", "--cask", "chromium"}, "brew install failed"}});
  if (!st) return base::Fail(st.error());
  return InstallResult{"/Applications/Chromium.app/Contents/MacOS/Chromium"};
}

base::Result<InstallResult> AmazonLinuxInstaller::Install(std::stop_token stop) {
  // The holder lives until Install returns, so the RPM stays on disk while yum reads it and is
  // removed afterwards, whether yum succeeded or not.
  auto tmp = TempDir::Make("chromium-install-");
  if (!tmp) return base::Fail(base::Wrap("creating temp dir", tmp.error()));
  // The URL is base_url_ followed by the fixed RPM path; a base URL given to the constructor
  // replaces the maker's server.
  auto rpm = downloader_->Download(stop, base_url_ + std::string(kChromeRPMPath),
                                   std::string(kChromeRPMName), tmp->path());
  if (!rpm) return base::Fail(base::Wrap("downloading Chrome RPM", rpm.error()));
  // yum gets the downloaded file's path, so it installs that package file.
  if (auto st = runner_->Run(stop, "yum", {"install", "-y", *rpm}); !st) {
    return base::Fail(base::Wrap("installing Chrome", st.error()));
  }
  return InstallResult{"/usr/bin/google-chrome-stable"};
}

base::Result<InstallResult> WindowsInstaller::Install(std::stop_token stop) {
  // The install folder is derived from home_, so one home always gives the same chrome.exe path.
  const std::string install_dir = settings::HomeLayout(home_).App(kName);
  const std::string executable = (fs::path(install_dir) / "chrome.exe").string();
  auto tmp = TempDir::Make("tavik-chromium-install-");
  if (!tmp) return base::Fail(base::Wrap("creating temp dir", tmp.error()));

  // The base comes from DownloadBaseURL, so the environment override also changes where this
  // archive is fetched.
  const std::string url = DownloadBaseURL() + std::string(api::kChromeWindowsArchivePath);
  log.Info("Downloading Chromium from {}", url);
  auto archive =
      downloader_->Download(stop, url, std::string(api::kChromeWindowsArchiveName), tmp->path());
  if (!archive) return base::Fail(base::Wrap("downloading Chromium", archive.error()));
  // Its name carries no processor word: the archive is the x86-64 build.
  if (auto st = signing::CheckDownloadedPackage(transfer::DefaultHTTPClient(), stop, url, *archive,
                                                {std::string(kName), "143.0", "windows", "amd64"},
                                                log);
      !st) {
    return base::Fail(st.error());
  }

  std::error_code ec;
  fs::remove_all(install_dir, ec);  // a failure shows in the steps below
  // ec is reused: create_directories resets it on success, so the check below reports only a
  // failure to create the folder.
  fs::create_directories(install_dir, ec);
  if (ec) {
    return base::Fail(base::Wrap("creating install directory",
                                 base::Errorf("mkdir {}: {}", install_dir, ec.message())));
  }
  if (auto st = utils::UnzipFile(*archive, install_dir); !st) {
    return base::Fail(base::Wrap("extracting Chromium", st.error()));
  }
  log.Info("Chromium installed at {}", executable);
  return InstallResult{executable};
}

base::Result<std::unique_ptr<ChromeInstaller>> newChromeInstaller(
    std::string_view platform, std::shared_ptr<CommandRunner> runner,
    std::shared_ptr<FileDownloader> downloader, const std::string& home) {
  // Lower-casing first lets names such as "Ubuntu" or "AMAZON" match the lower-case words below.
  std::string p(platform);
  std::transform(p.begin(), p.end(), p.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Substring matching accepts any name containing a word, such as "amazon" (ReadOSRelease's
  // mapping of "amzn") or a longer name that contains "ubuntu".
  auto has = [&p](std::string_view word) { return p.find(word) != std::string::npos; };
  // The order settles overlaps: a name containing both "ubuntu" and "debian" gets the PPA
  // installer, because ubuntu is tested before debian.
  if (has("amazon")) {
    log.Info("Using Amazon Linux Chrome installer");
    return std::make_unique<AmazonLinuxInstaller>(std::move(runner), std::move(downloader));
  }
  if (has("windows")) {
    log.Info("Using Windows Chrome installer");
    return std::make_unique<WindowsInstaller>(std::move(runner), std::move(downloader), home);
  }
  if (has("ubuntu")) {
    log.Info("Using Ubuntu PPA Chrome installer (xtradeb/apps)");
    return std::make_unique<UbuntuPPAInstaller>(std::move(runner));
  }
  if (has("debian") || has("raspbian")) {
    log.Info("Using Apt Chrome installer for Debian");
    return std::make_unique<AptInstaller>(std::move(runner));
  }
  if (has("fedora")) {
    log.Info("Using DNF Chrome installer");
    return std::make_unique<DNFInstaller>(std::move(runner));
  }
  if (has("darwin")) {
    log.Info("Using Brew Chrome installer");
    return std::make_unique<BrewInstaller>(std::move(runner));
  }
  // The error shows the lowered name, for example "unsupported platform: arch" for "Arch".
  return base::Fail(base::Errorf("unsupported platform: {}", p));
}

base::Result<std::unique_ptr<ChromeInstaller>> NewChromeInstaller(std::string_view platform,
                                                                  const std::string& home) {
  // Each call makes a fresh runner and downloader; neither holds any state.
  return newChromeInstaller(platform, std::make_shared<ExecRunner>(),
                            std::make_shared<HTTPDownloader>(), home);
}

}  // namespace tavik::apps::chromium
