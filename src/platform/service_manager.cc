#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "logging/logger.h"
#include "platform/command.h"

namespace tavik::platform {

namespace {

std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes a new definition file; an existing one fails with "Init already exists: <path>".
base::Status CreateDefinition(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return base::Fail(base::Errorf("Init already exists: {}", path));
    return base::Fail(base::PathError("open", path, errno));
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return {};
}

base::Status RemoveDefinition(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return {};
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The decimal number at the start of `text` (after blanks); nullopt when there is none.
std::optional<int> LeadingNumber(std::string_view text) {
  auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
  return value;
}

class LaunchdManager final : public ServiceManager {
 public:
  explicit LaunchdManager(ServiceConfig c) : config_(std::move(c)) {
    if (config_.definition_dir.empty()) config_.definition_dir = "/Library/LaunchDaemons";
  }

  std::string DefinitionPath() const override {
    return config_.definition_dir + "/" + config_.name + ".plist";
  }
  std::string Platform() const override { return "darwin-launchd"; }
  std::string String() const override { return config_.display_name; }

  base::Status Install() override {
    return CreateDefinition(DefinitionPath(), RenderLaunchdPlist(config_), 0666);
  }
  base::Status Uninstall() override {
    (void)Launchctl({"unload", DefinitionPath()});
    return RemoveDefinition(DefinitionPath());
  }
  base::Status Start() override { return base::ToStatus(Launchctl({"load", DefinitionPath()})); }
  base::Status Stop() override { return base::ToStatus(Launchctl({"unload", DefinitionPath()})); }
  base::Result<ServiceView> View() override {
    auto out = Launchctl({"list", config_.name});
    if (out) {
      // `launchctl list <label>` prints the job's dictionary; a running job has a "PID" entry.
      constexpr std::string_view kPID = "\"PID\" = ";
      auto pos = out->find(kPID);
      if (pos != std::string::npos) {
        auto pid = LeadingNumber(std::string_view(*out).substr(pos + kPID.size()));
        if (pid && *pid > 0) return ServiceView{ServiceStatus::kRunning, *pid};
      }
    }
    if (Exists(DefinitionPath())) return ServiceView{ServiceStatus::kStopped, 0};
    return ServiceView{ServiceStatus::kNotInstalled, 0};
  }

 private:
  // Runs launchctl; it failed when it exits non-zero or writes anything to its error output
  // other than "Operation now in progress\n".
  base::Result<std::string> Launchctl(std::vector<std::string> args) {
    args.insert(args.begin(), "launchctl");
    auto r = RunCommand(args);
    if (!r) return base::Fail(r.error());
    if (!r->Success()) {
      return base::Fail(base::Errorf("exit status {}: {}", r->exit_code, r->stderr_text));
    }
    if (!r->stderr_text.empty() && r->stderr_text != "Operation now in progress\n") {
      return base::Fail(base::Errorf("{}", r->stderr_text));
    }
    return r->stdout_text;
  }

  ServiceConfig config_;
};

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(ServiceConfig c) : config_(std::move(c)) {
    if (config_.definition_dir.empty()) config_.definition_dir = "/etc/systemd/system";
  }

  std::string DefinitionPath() const override { return config_.definition_dir + "/" + Unit(); }
  std::string Platform() const override { return "linux-systemd"; }
  std::string String() const override { return config_.display_name; }

  base::Status Install() override {
    if (auto s = CreateDefinition(DefinitionPath(), RenderSystemdUnit(config_), 0644); !s) return s;
    ::chmod(DefinitionPath().c_str(), 0644);  // explicit, whatever the file-creation mask
    if (auto s = Systemctl({"daemon-reload"}); !s) return base::Fail(s.error());
    return base::ToStatus(Systemctl({"enable", Unit()}));
  }
  base::Status Uninstall() override {
    (void)Systemctl({"stop", Unit()});
    (void)Systemctl({"disable", Unit()});
    if (auto s = RemoveDefinition(DefinitionPath()); !s) return s;
    return base::ToStatus(Systemctl({"daemon-reload"}));
  }
  base::Status Start() override { return base::ToStatus(Systemctl({"start", Unit()})); }
  base::Status Stop() override { return base::ToStatus(Systemctl({"stop", Unit()})); }
  base::Result<ServiceView> View() override {
    auto out = Systemctl({"show", "-p", "MainPID", "--value", Unit()});
    if (out) {
      if (auto pid = LeadingNumber(*out); pid && *pid > 0) {
        return ServiceView{ServiceStatus::kRunning, *pid};
      }
    }
    if (Exists(DefinitionPath())) return ServiceView{ServiceStatus::kStopped, 0};
    return ServiceView{ServiceStatus::kNotInstalled, 0};
  }

 private:
  std::string Unit() const { return config_.name + ".service"; }

  base::Result<std::string> Systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    auto r = RunCommand(args);
    if (!r) return base::Fail(r.error());
    if (!r->Success()) {
      std::string detail = r->stderr_text;
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      return base::Fail(
          base::Errorf("{} failed with exit status {}: {}", JoinArgs(args), r->exit_code, detail));
    }
    return r->stdout_text;
  }

  ServiceConfig config_;
};

}  // namespace

base::Result<int> ServiceManager::MainPID() {
  auto view = View();
  if (!view) return base::Fail(view.error());
  return view->pid;
}

base::Result<ServiceStatus> ServiceManager::Status() {
  auto view = View();
  if (!view) return base::Fail(view.error());
  return view->status;
}

base::Status ServiceManager::Restart() {
  if (auto s = Stop(); !s) return s;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Start();
}

std::string RenderLaunchdPlist(const ServiceConfig& c) {
  std::string label = XMLEscape(c.name);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Disabled</key>\n\t<false/>\n"
      "\t<key>KeepAlive</key>\n\t<true/>\n"
      "\t<key>Label</key>\n\t<string>{0}</string>\n"
      "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>{1}</string>\n\t</array>\n"
      "\t<key>RunAtLoad</key>\n\t<false/>\n"
      "\t<key>SessionCreate</key>\n\t<false/>\n"
      "\t<key>StandardErrorPath</key>\n\t<string>{2}/{0}.err.log</string>\n"
      "\t<key>StandardOutPath</key>\n\t<string>{2}/{0}.out.log</string>\n"
      "\t<key>WorkingDirectory</key>\n\t<string>{3}</string>\n"
      "</dict>\n"
      "</plist>\n",
      label, XMLEscape(c.executable), XMLEscape(c.log_dir), XMLEscape(c.working_directory));
}

std::string RenderSystemdUnit(const ServiceConfig& c) {
  return fmt::format(
      "[Unit]\n"
      "Description={0}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={1}\n"
      "WorkingDirectory={2}\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "WatchdogSec=600\n"
      "KillMode=process\n"
      "StandardOutput=append:{3}/{4}.out.log\n"
      "StandardError=append:{3}/{4}.err.log\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      c.description, c.executable, c.working_directory, c.log_dir, c.name);
}

base::Result<std::unique_ptr<ServiceManager>> NewServiceManager(ServiceConfig config,
                                                                std::string_view flavour) {
  if (config.name.empty()) return base::Fail(base::Errorf("service name is empty"));
  if (flavour == "darwin")
    return std::unique_ptr<ServiceManager>(new LaunchdManager(std::move(config)));
  if (flavour == "linux")
    return std::unique_ptr<ServiceManager>(new SystemdManager(std::move(config)));
  return base::Fail(base::Errorf("unsupported platform: {}", flavour));
}

base::Status Control(Controllable& s, std::string_view action) {
  base::Status result;
  if (action == "start") {
    result = s.Start();
  } else if (action == "stop") {
    result = s.Stop();
  } else if (action == "restart") {
    result = s.Restart();
  } else if (action == "install") {
    result = s.Install();
  } else if (action == "uninstall") {
    result = s.Uninstall();
  } else {
    return base::Fail(base::Errorf("Unknown action {}", action));
  }
  if (!result) {
    return base::Fail(base::Wrapf(result.error(), "Failed to {} {}", action, s.String()));
  }
  return {};
}

base::Result<std::string> StartedExecutablePath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  if (arg0.empty()) return base::Fail(base::Errorf("cannot determine the executable path"));
  std::filesystem::path p(arg0);
  if (p.is_absolute()) return p.lexically_normal().string();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::Errorf("getwd: {}", ec.message()));
  return (cwd / p).lexically_normal().string();
}

}  // namespace tavik::platform
