/*
 * Turns the installation-time command line into actions: the flags are parsed against one fixed
 * table, and -diagnostics, -check and -status are each handled first and alone. Whatever flags
 * remain are then run one by one through the caller's Commands. Each command that is missing or
 * fails is logged, and the remaining flags still run. The file also holds the service-control
 * helper and triggerForceUpdate, which the credentials commands call after a save so that a
 * running service polls at once.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli/cli_log.h"
#include "cli/flags.h"
#include "logging/logger.h"
#include "platform/scoped_fd.h"
#include "settings/home_layout.h"

namespace tavik::cli {

namespace {

// Bound when the program's static objects are initialised; CliLog builds the logger on first use,
// so this reference is valid whatever order the files' initialisers run in.
logging::Logger& log = CliLog();

// Built once and shared by parsing and usage text. The entries with a trailing true are the ones
// the dispatch below only acts on when their value is "true".
const std::vector<FlagDef>& Defs() {
  static const std::vector<FlagDef> defs = {
      {"service", "Control the system service with 'start' or 'stop'."},
      {"setagentid", "Initial Agent ID Configuration - Should only be executed once!"},
      {"setdeploymentkey",
       "Initial Agent Config with Deployment Key - Should only be executed once!"},
      {"status", "Print what the service is doing and exit (status 1 when it is not running).",
       true},
      {"check",
       "Diagnose the way to the API and the download server and exit (status 1 when a step is "
       "not ok).",
       true},
      {"json", "With -status or -check: print the report as one JSON document.", true},
      {"diagnostics",
       "Write one .tar.gz of what support needs (secrets masked; nothing is sent or changed) and "
       "print its path and size.",
       true},
      {"out",
       "With -diagnostics: the file to write (default: in the current folder, named after "
       "the host and the time)."},
      {"finishreinstall",
       "Run by the service manager before each start while a forced reinstallation waits: put "
       "this executable back when the attempt is over or the new one keeps exiting.",
       true},
      {"watchreinstall",
       "Run by a forced reinstallation: restart the service, and put this executable back unless "
       "the restarted service confirms within 60 s.",
       true},
  };
  return defs;
}

// The usage text names the executable as it was started, so the printed usage matches what the
// user typed; the product name stands in when that path is unknown.
std::string ProgramName() {
  auto exe = platform::StartedExecutablePath();
  return exe ? std::filesystem::path(*exe).filename().string() : "TavikSupervisorService";
}

// Prints the problem and the usage on standard error; the run ends with status 2.
FlagResult UsageError(const std::string& problem) {
  // Used for combinations ParseFlags accepts but this dispatch does not, so these errors look like
  // its own, with usage on standard error and status 2.
  std::cerr << problem << "\n" << FlagUsage(ProgramName(), Defs()) << std::flush;
  FlagResult result;
  result.exit_code = 2;
  return result;
}

}  // namespace

FlagResult ProcessFlagCommands(platform::Controllable& service, state::InternalState& state,
                               const std::vector<std::string>& args, const Commands& commands) {
  FlagResult result;
  FlagParse parsed = ParseFlags(Defs(), args);
  if (parsed.outcome != FlagParse::Outcome::kOk) {
    std::string text;
    if (parsed.outcome == FlagParse::Outcome::kError) text = parsed.error + "\n";
    text += FlagUsage(ProgramName(), Defs());
    std::cerr << text << std::flush;
    // Only -h/-help ends with 0; a parse error, or any other outcome that is not kOk, ends with 2.
    result.exit_code = parsed.outcome == FlagParse::Outcome::kHelp ? 0 : 2;
    return result;
  }
  // True only when the flag is given with the value "true", so "-status=false" counts as given but
  // not asked for.
  auto flag = [&parsed](const char* name) {
    auto it = parsed.given.find(name);
    return it != parsed.given.end() && it->second == "true";
  };
  const bool json = flag("json");
  if (json && !flag("status") && !flag("check")) {
    return UsageError("flag -json needs -status or -check");
  }
  // Removed once checked, so that -json neither counts as a second command beside -status or
  // -check nor reaches the loop below.
  parsed.given.erase("json");
  if (parsed.given.contains("out") && !flag("diagnostics")) {
    return UsageError("flag -out needs -diagnostics");
  }
  // A -diagnostics that is given but false is erased and the run goes on as if it were absent; the
  // same holds for -check and -status below.
  if (parsed.given.contains("diagnostics")) {
    const bool diagnostics = flag("diagnostics");
    parsed.given.erase("diagnostics");
    if (diagnostics) {
      std::string out;
      if (auto it = parsed.given.find("out"); it != parsed.given.end()) {
        out = it->second;
        parsed.given.erase(it);
        if (out.empty()) return UsageError("flag -out needs a file name");
      }
      // Any flag still left is a conflict, and the first remaining name is reported, e.g.
      // "-diagnostics -service=start" gives "flag -diagnostics cannot be combined with -service".
      if (!parsed.given.empty()) {
        return UsageError("flag -diagnostics cannot be combined with -" +
                          parsed.given.begin()->first);
      }
      // Set before the command is looked up, so a missing command still ends the process, with
      // status 1.
      result.processed = true;
      log.Info("Executing command: 'diagnostics'");
      if (!commands.diagnostics) {
        std::cerr << "diagnostics is not available" << std::endl;
        result.exit_code = 1;
        return result;
      }
      result.exit_code = commands.diagnostics(out);
      return result;
    }
  }
  if (parsed.given.contains("check")) {
    const bool check = flag("check");
    parsed.given.erase("check");
    if (check) {
      // -json was erased above, so "-check -json" passes; "-check -status" fails here because
      // status is still in the map.
      if (!parsed.given.empty()) {
        return UsageError("flag -check cannot be combined with -" + parsed.given.begin()->first);
      }
      result.processed = true;
      log.Info("Executing command: 'check'");
      if (!commands.check) {
        std::cerr << "check is not available" << std::endl;
        result.exit_code = 1;
        return result;
      }
      result.exit_code = commands.check(json);
      return result;
    }
  }
  if (parsed.given.contains("status")) {
    const bool report = flag("status");
    parsed.given.erase("status");
    if (report) {
      if (!parsed.given.empty()) {
        return UsageError("flag -status cannot be combined with -" + parsed.given.begin()->first);
      }
      result.processed = true;
      log.Info("Executing command: 'status'");
      if (!commands.status) {
        std::cerr << "status is not available" << std::endl;
        result.exit_code = 1;
        return result;
      }
      result.exit_code = commands.status(json);
      return result;
    }
  }
  // Only the credential, service and reinstall flags can remain here. Each one, even a false
  // -finishreinstall that is skipped, marks the run as processed.
  for (const auto& [name, value] : parsed.given) {
    result.processed = true;
    log.Info("Executing command: '{}'", name);
    if (name == "service") {
      // A failure only sets `failed`; the loop goes on with the next flag.
      if (auto s = handleServiceControl(service, value); !s) {
        log.Error("Failed to control service: {}", s.error());
        result.failed = true;
      }
    } else if (name == "setagentid") {
      auto s = commands.associate_agent
                   ? commands.associate_agent(state, value)
                   : base::Status(base::Fail(base::Errorf("agent credentials are not available")));
      if (!s) {
        log.Error("Failed to associate agent with to the supervisor '{}'", s.error());
        result.failed = true;
      }
    } else if (name == "finishreinstall") {
      // The boolean flags run only when the value is "true"; -service and the credential flags run
      // with whatever value was given.
      if (value != "true") continue;
      auto s = commands.finish_reinstall
                   ? commands.finish_reinstall()
                   : base::Status(base::Fail(base::Errorf("the reinstallation is not available")));
      if (!s) {
        log.Error("Failed to finish the reinstallation: {}", s.error());
        result.failed = true;
      }
    } else if (name == "watchreinstall") {
      if (value != "true") continue;
      auto s = commands.watch_reinstall
                   ? commands.watch_reinstall()
                   : base::Status(base::Fail(base::Errorf("the watcher is not available")));
      if (!s) {
        log.Error("Failed to watch the reinstallation: {}", s.error());
        result.failed = true;
      }
    } else if (name == "setdeploymentkey") {
      auto s = commands.set_deployment_key
                   ? commands.set_deployment_key(state, value)
                   : base::Status(base::Fail(base::Errorf("enrolment is not available")));
      if (!s) {
        log.Error("Failed to process deployment key: {}", s.error());
        result.failed = true;
      }
    }
  }
  return result;
}

// Parses the arguments again on its own; a parse error or "-status=false" gives false.
bool IsStatusCommand(const std::vector<std::string>& args) {
  FlagParse parsed = ParseFlags(Defs(), args);
  auto it = parsed.given.find("status");
  return parsed.outcome == FlagParse::Outcome::kOk && it != parsed.given.end() &&
         it->second == "true";
}

bool IsCheckCommand(const std::vector<std::string>& args) {
  FlagParse parsed = ParseFlags(Defs(), args);
  auto it = parsed.given.find("check");
  return parsed.outcome == FlagParse::Outcome::kOk && it != parsed.given.end() &&
         it->second == "true";
}

bool IsDiagnosticsCommand(const std::vector<std::string>& args) {
  FlagParse parsed = ParseFlags(Defs(), args);
  auto it = parsed.given.find("diagnostics");
  return parsed.outcome == FlagParse::Outcome::kOk && it != parsed.given.end() &&
         it->second == "true";
}

// Each failure is both logged here and returned wrapped, so the caller sees "running
// service.Control: <cause>".
base::Status handleServiceControl(platform::Controllable& service, const std::string& action) {
  if (action.empty()) {
    log.Info("No service control command provided");
    return {};
  }
  log.Info("Processing service control command: {}", action);
  if (auto s = platform::Control(service, action); !s) {
    log.Error("Error controlling service: {}", s.error());
    return base::Fail(base::Wrap("running service.Control", s.error()));
  }
  log.Info("Successfully executed {} command", action);
  return {};
}

// Makes the trigger file's parent chain first, then the trigger directory itself. An existing
// directory (EEXIST) counts as success, so the command can be repeated.
base::Status triggerForceUpdate(const std::string& home) {
  settings::HomeLayout layout(home);
  std::filesystem::path dir = layout.TriggerDir();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  // mkdir is not tried when create_directories already failed. The reason then comes from its
  // error_code, otherwise from errno.
  if (ec || (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)) {
    std::string reason = ec ? ec.message() : base::ErrnoText(errno);
    return base::Fail(base::Wrap("failed to create watched_files directory",
                                 base::Errorf("mkdir {}: {}", dir.string(), reason)));
  }
  if (auto written = platform::WriteWholeFile(layout.TriggerFile(), "force_update", 0755);
      !written) {
    return base::Fail(base::Wrap("failed to create update.txt", written.error()));
  }
  log.Info("Force update triggered via update.txt");
  return {};
}

}  // namespace tavik::cli
