// Where the log goes during a run: the version's log file under the home directory (rotated by
// size) and the standard output.
#pragma once

#include <string>

#include "settings/home_layout.h"

namespace tavik::service {

// The log file of this version: {home}/logs/tavik-supervisor-<version>.log.
[[nodiscard]] std::string LogFilePath(const settings::HomeLayout& home);

// Points the logger at the log file and the standard output, each entry first to the file and
// then, when the file took it, to the standard output (to the file only after
// ReportOnStandardOutput). Creates the "logs" folder and the file when
// missing and makes the file readable by everybody and writable by the owner only. Never fails:
// problems are logged ("Error creating log folder: ...", "Error creating log file: ...",
// "Error changing log file permissions: ..."); it ends by logging "Logger setup complete".
// Called once at the start of a run, on the main thread, before other threads log.
void setupLogger(const settings::HomeLayout& home);

// For a run whose standard output carries a report (-status): from now on log entries are held
// back, and setupLogger sends them, and every later one, to the log file only. Called on the main
// thread before the first log line of the run.
void ReportOnStandardOutput();

// Closes the log file that setupLogger opened (the package's `logFile`); an entry written
// afterwards opens it again. Called on every way out of a run, before logging::Wait(). Does
// nothing before setupLogger. Thread-safe.
void CloseLogFile();

}  // namespace tavik::service
