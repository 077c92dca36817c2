/*
 * Installs, controls and inspects a background service under launchd or systemd behind the
 * ServiceManager interface. NewServiceManager picks LaunchdManager or SystemdManager from a
 * flavour string. Each manager renders its definition file (a property list or a unit) from the
 * ServiceConfig, places it with writes that leave the whole file or none, and drives the service
 * through launchctl or systemctl via RunCommand. InstalledEnvironment reads the installed
 * definition back, and the parsers here undo the quoting the renderers apply. View reports
 * running, stopped or not installed from the PID the tool prints and from whether the definition
 * file exists.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
#include "platform/scoped_fd.h"

namespace tavik::platform {

namespace {

// Replaces the five characters that XML gives predefined entities, so names and values can sit
// inside plist elements; every other byte is copied unchanged.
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

// Reverses XMLEscape for exactly those five entities; an unknown entity or an '&' with no later
// ';' is copied as it stands, e.g. "a&amp;b" gives "a&b" while "&foo;" stays "&foo;".
std::string XMLUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      std::size_t semi = s.find(';', i);
      if (semi != std::string_view::npos) {
        std::string_view entity = s.substr(i + 1, semi - i - 1);
        char c = entity == "amp"    ? '&'
                 : entity == "lt"   ? '<'
                 : entity == "gt"   ? '>'
                 : entity == "quot" ? '"'
                 : entity == "apos" ? '\''
                                    : '\0';
        if (c != '\0') {
          out += c;
          i = semi;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// One word of a systemd command line: quoted, backslashes and quotes escaped, control characters
// as \xNN, "%" doubled.
std::string SystemdWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      // Doubling keeps systemd from reading the percent sign as a specifier;
      // ParseSystemdEnvironment undoes only this doubling.
      out += "%%";
    } else if (u < 0x20 || u == 0x7f) {
      // A control character such as a newline becomes \x0a, so the word stays on one unit-file
      // line.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One assignment as a quoted word of an Environment= line.
std::string SystemdAssignment(std::string_view name, std::string_view value) {
  // The whole NAME=value is one word, so the quotes enclose the name as well, e.g. A and "x y"
  // give "A=x y" in quotes.
  return SystemdWord(std::string(name) + "=" + std::string(value));
}

// NAME="value" for an environment file: the characters a double-quoted value interprets escaped.
std::string EnvironmentFileLine(std::string_view name, std::string_view value) {
  std::string out = std::string(name) + "=\"";
  for (char c : value) {
    // Only these four characters are backslashed; ParseEnvironmentFile removes a backslash inside
    // double quotes only before the same four.
    if (std::string_view("\"\\`$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "\"\n";
}

// Carriage returns count as blanks, so lines ending in CRLF parse like LF lines.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Unit files and their drop-ins are small.
base::Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  // The limit is 1 MiB; a larger file fails the whole read instead of being cut short.
  return ReadWholeFileIfPresent(path, std::size_t{1} << 20);
}

// Puts a file holding exactly `content` at `path` so that a reader, or the system after a crash,
// finds the whole file or none: it is written under a temporary name beside `path` (created new
// with `mode`; with `exact` also owned by this process's user and given exactly `mode`, whatever
// the file-creation mask), synced, and then put in place: with `replace` by a rename over
// whatever `path` named, otherwise by a link, which fails with EEXIST when `path` exists. The
// directory is synced afterwards. The temporary name never stays behind a failure.
base::Status PlaceFile(const std::string& path, std::string_view content, mode_t mode, bool exact,
                       bool replace) {
  const std::filesystem::path target(path);
  const std::string dir = target.parent_path().string();
  // The temporary name is hidden and fixed for each target, e.g. /dir/foo.service is written as
  // /dir/.foo.service.new.
  const std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".new"));
  ::unlink(tmp.c_str());  // what a writer that died left
  ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode), tmp);
  if (!fd.valid()) return base::Fail(base::PathError("open", tmp, errno));
  // Every failure after the open removes the temporary name; fd itself is still closed by its
  // destructor.
  auto fail = [&tmp](base::Error err) -> base::Status {
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  // fchmod sets the mode exactly, whatever the umask took away at open, and fchown gives the file
  // the effective user and group.
  if (exact && (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(fd.get(), mode) != 0)) {
    return fail(base::PathError("chmod", tmp, errno));
  }
  if (auto st = WriteAll(fd.get(), content.data(), content.size(), tmp); !st) {
    return fail(st.error());
  }
  // The data is synced before the name appears, so a crash cannot leave an empty or partial file
  // under path.
  if (::fsync(fd.get()) != 0) return fail(base::PathError("sync", tmp, errno));
  if (int err = fd.Close(); err != 0) return fail(base::PathError("close", tmp, err));
  if (replace) {
    // rename() swaps the new file in at once, so a reader sees either the old content or the new.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return fail(base::PathError("rename", tmp + " " + path, errno));
    }
  } else {
    // link() refuses an existing path, so of two creators only one succeeds. The temporary name is
    // dropped in every outcome, because on success path alone now holds the data.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      if (err == EEXIST) return base::Fail(base::Errorf("Init already exists: {}", path));
      return base::Fail(base::PathError("link", tmp + " " + path, err));
    }
    ::unlink(tmp.c_str());
  }
  // The directory sync makes the new name durable; its failure is only logged.
  SyncDirectory(dir);
  return {};
}

// Replaces `path` by a file holding `content`, readable and writable by this process's user only,
// whatever the file was before.
base::Status WritePrivateFile(const std::string& path, std::string_view content) {
  // Exact mode with rename: the result is 0600 whatever the umask, and it replaces any earlier
  // file.
  return PlaceFile(path, content, 0600, true, true);
}

// Writes a new definition file; an existing one fails with "Init already exists: <path>".
base::Status CreateDefinition(const std::string& path, const std::string& content, mode_t mode) {
  // Not exact, so the umask reduces mode; the link refuses an existing definition.
  return PlaceFile(path, content, mode, false, false);
}

base::Status RemoveDefinition(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return {};
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

base::Status RemoveIfPresent(const std::string& path) {
  // An absent file counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return {};
}

// The decimal number at the start of `text` (after blanks); nullopt when there is none.
std::optional<int> LeadingNumber(std::string_view text) {
  auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, e.g. "123\n" gives 123. A minus sign giving a negative
  // value, a leading '+', or a value too big for int gives nullopt.
  if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
  return value;
}

class LaunchdManager final : public ServiceManager {
 public:
  explicit LaunchdManager(ServiceConfig c) : config_(std::move(c)) {
    // An empty definition_dir selects the system daemon directory.
    if (config_.definition_dir.empty()) config_.definition_dir = "/Library/LaunchDaemons";
  }

  std::string DefinitionPath() const override {
    return config_.definition_dir + "/" + config_.name + ".plist";
  }
  std::string Platform() const override { return "darwin-launchd"; }
  std::string String() const override { return config_.display_name; }

  const ServiceConfig& Config() const override { return config_; }

  base::Status Install() override {
    // A job that carries secrets is readable by root only (launchd reads it as root).
    if (auto s = CreateDefinition(DefinitionPath(), RenderLaunchdPlist(config_),
                                  config_.environment_secret ? 0600 : 0666);
        !s) {
      return s;
    }
    // The chmod makes the secret job exactly 0600, since the open applied the umask.
    if (config_.environment_secret && ::chmod(DefinitionPath().c_str(), 0600) != 0) {
      return base::Fail(base::PathError("chmod", DefinitionPath(), errno));
    }
    return {};
  }
  base::Result<std::optional<ServiceEnvironment>> InstalledEnvironment() override {
    auto text = ReadIfPresent(DefinitionPath());
    if (!text) return base::Fail(text.error());
    // With no definition file, the result is nullopt rather than an error.
    if (!*text) return std::optional<ServiceEnvironment>();
    return std::optional(ParseLaunchdEnvironment(**text));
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
        // The number follows the key, e.g. "PID" = 412; gives 412.
        auto pid = LeadingNumber(std::string_view(*out).substr(pos + kPID.size()));
        if (pid && *pid > 0) return ServiceView{ServiceStatus::kRunning, *pid};
      }
    }
    // With no PID, or when launchctl failed, the definition file alone decides between stopped and
    // not installed.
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
    // launchctl can exit zero and still report an error on stderr; only the one in-progress
    // message is tolerated.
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

  const ServiceConfig& Config() const override { return config_; }

  base::Status Install() override {
    // CreateDefinition fails on an existing unit, before anything else is written.
    if (auto s = CreateDefinition(DefinitionPath(), RenderSystemdUnit(config_), 0644); !s) return s;
    ::chmod(DefinitionPath().c_str(), 0644);  // explicit, whatever the file-creation mask
    // The secrets go to the file the new unit names, written only once the unit could be made
    // (an existing unit keeps the file it names as it is).
    if (config_.environment_secret && !config_.environment.empty()) {
      std::string content;
      for (const auto& [name, value] : config_.environment) {
        content += EnvironmentFileLine(name, value);
      }
      // If the secrets file cannot be written, the new unit is removed again, so no unit names a
      // file that was never made.
      if (auto s = WritePrivateFile(SystemdEnvironmentFile(config_), content); !s) {
        (void)RemoveDefinition(DefinitionPath());
        return s;
      }
    }
    // daemon-reload must run before enable so systemd knows the new unit.
    if (auto s = Systemctl({"daemon-reload"}); !s) return base::Fail(s.error());
    return base::ToStatus(Systemctl({"enable", Unit()}));
  }
  base::Status Uninstall() override {
    (void)Systemctl({"stop", Unit()});
    (void)Systemctl({"disable", Unit()});
    if (auto s = RemoveDefinition(DefinitionPath()); !s) return s;
    // The environment file's removal result is kept but returned only after daemon-reload, so the
    // reload runs either way.
    base::Status env_removed = RemoveIfPresent(SystemdEnvironmentFile(config_));
    if (auto s = Systemctl({"daemon-reload"}); !s) return base::Fail(s.error());
    return env_removed;
  }
  base::Result<std::optional<ServiceEnvironment>> InstalledEnvironment() override {
    auto unit = ReadIfPresent(DefinitionPath());
    if (!unit) return base::Fail(unit.error());
    if (!*unit) return std::optional<ServiceEnvironment>();
    // The unit, then its drop-ins in name order; the files named by EnvironmentFile= override
    // Environment=, as systemd has it.
    std::vector<std::string> texts{**unit};
    std::error_code ec;
    std::vector<std::filesystem::path> dropins;
    // A missing drop-in directory sets ec, and the loop then does nothing.
    for (std::filesystem::directory_iterator it(DefinitionPath() + ".d", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() == ".conf") dropins.push_back(it->path());
    }
    // All paths share one directory, so sorting whole paths gives name order.
    std::sort(dropins.begin(), dropins.end());
    for (const auto& p : dropins) {
      auto text = ReadIfPresent(p.string());
      if (!text) return base::Fail(text.error());
      if (*text) texts.push_back(**text);
    }
    ServiceEnvironment env;
    std::vector<std::string> files;
    for (const std::string& text : texts) {
      std::string_view rest = text;
      while (!rest.empty()) {
        std::string_view line = TrimBlank(rest.substr(0, rest.find('\n')));
        rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
        if (line.starts_with("Environment=")) {
          std::string_view value = line.substr(12);
          // An Environment= with only blanks after it empties everything collected so far.
          if (TrimBlank(value).empty()) env.clear();  // an empty assignment resets the list
          for (auto& kv : ParseSystemdEnvironment(value)) env.push_back(std::move(kv));
        } else if (line.starts_with("EnvironmentFile=")) {
          // An empty EnvironmentFile= clears the files listed so far.
          std::string_view value = TrimBlank(line.substr(16));
          if (value.empty())
            files.clear();
          else
            files.emplace_back(value);
        }
      }
    }
    // The files are read after every Environment= line of every text, so their assignments are
    // appended last.
    for (std::string file : files) {
      // A leading '-' marks the file optional: if it is missing it is skipped, while a missing
      // required file fails with an ENOENT open error.
      bool optional = file.starts_with('-');
      if (optional) file.erase(0, 1);
      auto text = ReadIfPresent(file);
      if (!text) return base::Fail(text.error());
      if (!*text) {
        if (optional) continue;
        return base::Fail(base::PathError("open", file, ENOENT));
      }
      for (auto& kv : ParseEnvironmentFile(**text)) env.push_back(std::move(kv));
    }
    return std::optional(std::move(env));
  }
  base::Status SetStartHook(std::string_view name, const std::vector<std::string>& argv) override {
    // The executable is written into the line unquoted, so it must be absolute and free of blanks,
    // quotes, backslashes and the characters systemd or a shell treat specially.
    if (argv.empty() || argv[0].empty() || argv[0].front() != '/' ||
        argv[0].find_first_of(" \t\"'\\%$;") != std::string::npos) {
      return base::Fail(base::Errorf("a start hook needs a plain absolute executable path"));
    }
    // The executable as it is (systemd reads the prefix and the path unquoted), the arguments
    // quoted.
    std::string line = "ExecStartPre=-" + argv[0];
    for (std::size_t i = 1; i < argv.size(); ++i) line += " " + SystemdWord(argv[i]);
    const std::string dir = DefinitionPath() + ".d";
    // An existing drop-in directory is accepted.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", dir, errno));
    }
    // Exact mode and rename: setting the same hook again replaces its drop-in.
    if (auto s = PlaceFile(HookPath(name), "[Service]\n" + line + "\n", 0644, true, true); !s) {
      return s;
    }
    return base::ToStatus(Systemctl({"daemon-reload"}));
  }
  base::Status RemoveStartHook(std::string_view name) override {
    const std::string path = HookPath(name);
    // An absent hook needs no removal and no reload.
    if (!Exists(path)) return {};
    if (auto s = RemoveIfPresent(path); !s) return s;
    // The folder goes too when the hook was all it held (an operator's drop-ins keep it).
    ::rmdir((DefinitionPath() + ".d").c_str());
    return base::ToStatus(Systemctl({"daemon-reload"}));
  }
  base::Status Start() override { return base::ToStatus(Systemctl({"start", Unit()})); }
  base::Status Stop() override { return base::ToStatus(Systemctl({"stop", Unit()})); }
  base::Result<ServiceView> View() override {
    // MainPID prints 0 when the unit has no running main process, which counts as not running.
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
  std::string HookPath(std::string_view name) const {
    return DefinitionPath() + ".d/" + std::string(name) + ".conf";
  }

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

// Taken from View; a stopped or absent service gives 0.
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

// Default for managers without hooks: setting one fails and names the platform.
base::Status ServiceManager::SetStartHook(std::string_view, const std::vector<std::string>&) {
  return base::Fail(base::Errorf("start hooks are not supported by {}", Platform()));
}

// By default there is never a hook, so removing one succeeds.
base::Status ServiceManager::RemoveStartHook(std::string_view) { return {}; }

base::Status ServiceManager::Restart() {
  // A failed stop returns before any start; the pause between them is 50 ms.
  if (auto s = Stop(); !s) return s;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Start();
}

std::string RenderLaunchdPlist(const ServiceConfig& c) {
  // The escaped label also builds both log file names.
  std::string label = XMLEscape(c.name);
  std::string env;
  if (!c.environment.empty()) {
    env = "\t<key>EnvironmentVariables</key>\n\t<dict>\n";
    for (const auto& [name, value] : c.environment) {
      env += fmt::format("\t\t<key>{}</key>\n\t\t<string>{}</string>\n", XMLEscape(name),
                         XMLEscape(value));
    }
    env += "\t</dict>\n";
  }
  // Argument {4} puts the environment dictionary between Disabled and KeepAlive, keeping the keys
  // in name order.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Disabled</key>\n\t<false/>\n"
      "{4}"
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
      label, XMLEscape(c.executable), XMLEscape(c.log_dir), XMLEscape(c.working_directory), env);
}

std::string RenderSystemdUnit(const ServiceConfig& c) {
  std::string env;
  // Secret variables go to the environment file, and the unit only names it; otherwise each
  // variable becomes its own Environment= line.
  if (c.environment_secret && !c.environment.empty()) {
    env = "EnvironmentFile=" + SystemdEnvironmentFile(c) + "\n";
  } else {
    for (const auto& [name, value] : c.environment) {
      env += "Environment=" + SystemdAssignment(name, value) + "\n";
    }
  }
  // Argument {6} sets both RestartPreventExitStatus and SuccessExitStatus, so exiting with
  // kNoRestartExitStatus ends restarts and counts as success.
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
      "RestartPreventExitStatus={6}\n"
      "SuccessExitStatus={6}\n"
      "WatchdogSec=600\n"
      "KillMode=process\n"
      "StandardOutput=append:{3}/{4}.out.log\n"
      "StandardError=append:{3}/{4}.err.log\n"
      "{5}"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      c.description, c.executable, c.working_directory, c.log_dir, c.name, env,
      kNoRestartExitStatus);
}

std::string SystemdEnvironmentFile(const ServiceConfig& c) {
  // Uses the same default directory as SystemdManager, so the file sits beside the unit.
  std::string dir = c.definition_dir.empty() ? "/etc/systemd/system" : c.definition_dir;
  return dir + "/" + c.name + ".env";
}

ServiceEnvironment ParseSystemdEnvironment(std::string_view value) {
  ServiceEnvironment out;
  std::string word;
  bool have_word = false;
  char quote = 0;
  auto finish = [&] {
    if (!have_word) return;
    // Specifiers: only "%%" can come from the renderer.
    std::string expanded;
    for (std::size_t i = 0; i < word.size(); ++i) {
      expanded += word[i];
      // Only "%%" is reduced to "%"; any other percent sequence stays as written.
      if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
    }
    // A word without '=', or one starting with '=', yields no variable.
    if (auto eq = expanded.find('='); eq != std::string::npos && eq > 0) {
      out.emplace_back(expanded.substr(0, eq), expanded.substr(eq + 1));
    }
    word.clear();
    have_word = false;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Only unquoted blanks end a word, so "A=x y" inside quotes stays one word.
    if (quote == 0 && (c == ' ' || c == '\t')) {
      finish();
      continue;
    }
    // Set even for an empty pair of quotes, so A="" still gives A with an empty value.
    have_word = true;
    if (c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      char e = value[++i];
      switch (e) {
        case 'n':
          word += '\n';
          break;
        case 't':
          word += '\t';
          break;
        case 'r':
          word += '\r';
          break;
        case 's':
          word += ' ';
          break;
        case 'x':
          // \x needs two hex digits; otherwise the x itself is kept.
          if (i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
              std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            word += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
            i += 2;
          } else {
            word += e;
          }
          break;
        default:
          word += e;
      }
    } else {
      word += c;
    }
  }
  finish();
  return out;
}

ServiceEnvironment ParseEnvironmentFile(std::string_view text) {
  ServiceEnvironment out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = TrimBlank(line);
    // Blank lines and lines starting with '#' or ';' are skipped.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(TrimBlank(line.substr(0, eq)));
    if (name.empty()) continue;
    std::string_view raw = TrimBlank(line.substr(eq + 1));
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        // Inside double quotes a backslash is dropped only before one of the four characters
        // EnvironmentFileLine escapes; other backslashes stay.
        for (++i; i < raw.size() && raw[i] != '"'; ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size() &&
              std::string_view("\"\\`$").find(raw[i + 1]) != std::string_view::npos) {
            ++i;
          }
          value += raw[i];
        }
      } else if (c == '\'') {
        // Single-quoted text is copied with no escapes.
        for (++i; i < raw.size() && raw[i] != '\''; ++i) value += raw[i];
      } else if (c == '\\' && i + 1 < raw.size()) {
        // Outside quotes, a backslash keeps the next character as it is.
        value += raw[++i];
      } else {
        value += c;
      }
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

ServiceEnvironment ParseLaunchdEnvironment(std::string_view plist) {
  ServiceEnvironment out;
  auto start = plist.find("<key>EnvironmentVariables</key>");
  if (start == std::string_view::npos) return out;
  std::string_view rest = plist.substr(start);
  auto open = rest.find("<dict>");
  auto close = rest.find("</dict>");
  // Only the first <dict> after the EnvironmentVariables key, up to the first </dict>, is
  // searched.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  rest = rest.substr(open + 6, close - open - 6);
  auto element = [&rest](std::string_view tag) -> std::optional<std::string> {
    std::string open_tag = fmt::format("<{}>", tag), close_tag = fmt::format("</{}>", tag);
    auto a = rest.find(open_tag);
    if (a == std::string_view::npos) return std::nullopt;
    auto b = rest.find(close_tag, a);
    if (b == std::string_view::npos) return std::nullopt;
    std::string inner = XMLUnescape(rest.substr(a + open_tag.size(), b - a - open_tag.size()));
    // Each match consumes the text through its closing tag, so the next search starts after it.
    rest.remove_prefix(b + close_tag.size());
    return inner;
  };
  for (;;) {
    // Entries are read as key and string pairs; the first key without a following string ends the
    // list.
    auto key = element("key");
    if (!key) break;
    auto value = element("string");
    if (!value) break;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

base::Result<std::unique_ptr<ServiceManager>> NewServiceManager(ServiceConfig config,
                                                                std::string_view flavour) {
  // An empty name would give definition paths with no label, so it is refused for every flavour.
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
    // The error is wrapped with the action and the service's display string, e.g. "Failed to start
    // <display name>".
    return base::Fail(base::Wrapf(result.error(), "Failed to {} {}", action, s.String()));
  }
  return {};
}

base::Result<std::string> StartedExecutablePath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  // The first NUL-terminated argument is the name the program was started with.
  std::getline(in, arg0, '\0');
  if (arg0.empty()) return base::Fail(base::Errorf("cannot determine the executable path"));
  std::filesystem::path p(arg0);
  if (p.is_absolute()) return p.lexically_normal().string();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::Errorf("getwd: {}", ec.message()));
  // A relative name is resolved against the current directory at call time, so a directory change
  // since start changes the result.
  return (cwd / p).lexically_normal().string();
}

}  // namespace tavik::platform
