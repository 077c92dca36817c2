// The ways of bringing a Chromium browser onto a host: the platform's package manager or, on two
// platforms, a download; and the seams through which they run programs and download files.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::apps::chromium {

// Runs a program found through the search path and waits for it.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Fails when the program cannot be started or exits other than with 0. Thread-safe.
  [[nodiscard]] virtual base::Status Run(std::stop_token stop, const std::string& name,
                                         const std::vector<std::string>& args) = 0;
};

// CommandRunner through platform::RunCommand; the program's output goes to /dev/null. A stop
// requested before the start fails the run; a program already running is waited for, since
// killing a package manager half-way leaves its database broken. Errors: "fork/exec <name>:
// <reason>", "exit status <code>", "signal: killed" (ended by a signal).
class ExecRunner final : public CommandRunner {
 public:
  [[nodiscard]] base::Status Run(std::stop_token stop, const std::string& name,
                                 const std::vector<std::string>& args) override;
};

// Downloads one file.
class FileDownloader {
 public:
  virtual ~FileDownloader() = default;
  // Downloads `url` into `dest_dir` (file name per utils::DownloadFileName with `file_name` as
  // the fallback) and returns the written path. Thread-safe.
  [[nodiscard]] virtual base::Result<std::string> Download(std::stop_token stop,
                                                           const std::string& url,
                                                           const std::string& file_name,
                                                           const std::string& dest_dir) = 0;
};

// FileDownloader through utils::DownloadFile.
class HTTPDownloader final : public FileDownloader {
 public:
  [[nodiscard]] base::Result<std::string> Download(std::stop_token stop, const std::string& url,
                                                   const std::string& file_name,
                                                   const std::string& dest_dir) override;
};

struct InstallResult {
  // Absolute path of the installed browser executable.
  std::string BinaryPath;
};

class ChromeInstaller {
 public:
  virtual ~ChromeInstaller() = default;
  // Installs the browser; the first failing step ends it with that step's error. Commands and
  // downloads end when `stop` is requested (see ExecRunner). Blocks for minutes.
  [[nodiscard]] virtual base::Result<InstallResult> Install(std::stop_token stop) = 0;
};

// Public download server of the browser's maker, for the Amazon Linux package.
inline constexpr std::string_view kGoogleDownloadBaseURL = "https://dl.google.com";
inline constexpr std::string_view kChromeRPMPath =
    "/linux/direct/google-chrome-stable_current_x86_64.rpm";
inline constexpr std::string_view kChromeRPMName = "google-chrome-stable_current_x86_64.rpm";

// apt-get install software-properties-common, add-apt-repository ppa:xtradeb/apps, apt-get
// update, apt-get install chromium, apt-get install fonts-liberation; /usr/bin/chromium.
class UbuntuPPAInstaller final : public ChromeInstaller {
 public:
  explicit UbuntuPPAInstaller(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  [[nodiscard]] base::Result<InstallResult> Install(std::stop_token stop) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
};

// apt-get update, apt-get install -y chromium; /usr/bin/chromium.
class AptInstaller final : public ChromeInstaller {
 public:
  explicit AptInstaller(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  [[nodiscard]] base::Result<InstallResult> Install(std::stop_token stop) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
};

// dnf install -y chromium; /usr/bin/chromium-browser.
class DNFInstaller final : public ChromeInstaller {
 public:
  explicit DNFInstaller(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  [[nodiscard]] base::Result<InstallResult> Install(std::stop_token stop) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
};

// brew install --cask chromium; /Applications/Chromium.app/Contents/MacOS/Chromium.
class BrewInstaller final : public ChromeInstaller {
 public:
  explicit BrewInstaller(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  [[nodiscard]] base::Result<InstallResult> Install(std::stop_token stop) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
};

// Downloads the maker's x86-64 RPM into a fresh temporary directory "chromium-install-*" (removed
// afterwards) and installs it with yum; /usr/bin/google-chrome-stable.
class AmazonLinuxInstaller final : public ChromeInstaller {
 public:
  AmazonLinuxInstaller(std::shared_ptr<CommandRunner> runner,
                       std::shared_ptr<FileDownloader> downloader,
                       std::string base_url = std::string(kGoogleDownloadBaseURL))
      : runner_(std::move(runner)), downloader_(std::move(downloader)),
        base_url_(std::move(base_url)) {}
  [[nodiscard]] base::Result<InstallResult> Install(std::stop_token stop) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<FileDownloader> downloader_;
  std::string base_url_;
};

// Downloads the product's browser archive into a fresh temporary directory
// "tavik-chromium-install-*" (removed afterwards) and extracts it into {home}/apps/chromium, which
// is emptied first; {home}/apps/chromium/chrome.exe.
class WindowsInstaller final : public ChromeInstaller {
 public:
  WindowsInstaller(std::shared_ptr<CommandRunner> runner,
                   std::shared_ptr<FileDownloader> downloader, std::string home)
      : runner_(std::move(runner)), downloader_(std::move(downloader)), home_(std::move(home)) {}
  [[nodiscard]] base::Result<InstallResult> Install(std::stop_token stop) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<FileDownloader> downloader_;
  std::string home_;
};

// The installer for a platform name (compared in lower case; the first of "amazon", "windows",
// "ubuntu", "debian"/"raspbian", "fedora", "darwin" it contains wins) with `runner` and
// `downloader`; `home` is the supervisor home (used by the Windows installer). Fails with
// "unsupported platform: <lowered name>".
[[nodiscard]] base::Result<std::unique_ptr<ChromeInstaller>> newChromeInstaller(
    std::string_view platform, std::shared_ptr<CommandRunner> runner,
    std::shared_ptr<FileDownloader> downloader, const std::string& home);

// newChromeInstaller with an ExecRunner and an HTTPDownloader.
[[nodiscard]] base::Result<std::unique_ptr<ChromeInstaller>> NewChromeInstaller(
    std::string_view platform, const std::string& home);

}  // namespace tavik::apps::chromium
