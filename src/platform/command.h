// Running other programs: service-manager tools, package managers, other supervisor versions.
// Every child gets /dev/null as standard input and no descriptor but 0, 1 and 2.
#pragma once

#include <spawn.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::platform {

struct CommandResult {
  int exit_code = 0;  // -1 when the child was ended by a signal
  std::string stdout_text;
  std::string stderr_text;

  [[nodiscard]] bool Success() const { return exit_code == 0; }
  // Why the run did not succeed, as one text for every caller: "exit status <n>", or
  // "signal: killed" for a child ended by a signal.
  [[nodiscard]] base::Error ExitError() const {
    if (exit_code < 0) return base::Error("signal: killed");
    return base::Errorf("exit status {}", exit_code);
  }
};

struct CommandOptions {
  // Capture standard output and error; otherwise they go to /dev/null.
  bool capture_output = true;
  // Environment entries ("NAME=value"); nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
};

// Runs argv[0] (looked up in PATH when it has no "/") with the arguments and waits for it.
// A non-zero exit is not an error here: the caller reads exit_code. Fails when the program
// cannot be started ("fork/exec <path>: <reason>"). Thread-safe.
[[nodiscard]] base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                                     const CommandOptions& options = {});

// Sets `attr` (initialised by the caller) so that the child starts with default signal handling
// and an empty signal mask, whatever this process blocks for its signal thread; `flags` adds
// further POSIX_SPAWN_* flags the caller set up.
void SetChildSignalDefaults(posix_spawnattr_t* attr, short flags = 0);

// The command line as text: arguments joined by spaces.
[[nodiscard]] std::string JoinArgs(const std::vector<std::string>& argv);

}  // namespace tavik::platform
