// The `-diagnostics` command: one .tar.gz of what support asks for first, gathered on the host
// without changing anything on it and without a word to the backend. Every file in it passes
// through utils::MaskSecrets; the bundle is bounded in size and in time, and its manifest lists
// every file, what could not be collected and why, and what was cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/command.h"

namespace tavik::service {

struct DiagnosticsInputs {
  std::string home;
  std::string version;  // this executable's
  // The file to write; "" for "tavik-diagnostics-<host>-<UTC time>.tar.gz" in `directory`.
  std::string out;
  std::string directory = ".";
  // The -status -json and -check -json documents.
  std::function<std::string()> status_json;
  // The check gets a time for each of its network steps (its at most eight), within the cap.
  std::function<std::string(std::chrono::milliseconds step_timeout)> check_json;
  // The service's definition file ("" when there is no manager), its manager ("linux-systemd",
  // "darwin-launchd") and label; the environment file a unit may name; the service's own output
  // files.
  std::string definition_path;
  std::string manager;
  std::string label;
  std::string environment_file;
  std::vector<std::string> output_files;
  // Runs a program and returns its result (systemctl, journalctl); none runs when empty.
  std::function<base::Result<platform::CommandResult>(const std::vector<std::string>&)> run;
  std::string proc_root = "/proc";
  std::function<base::SysTime()> now;
  // The bounds: the whole bundle's bytes before compression, the time to gather it, and the tail
  // of each log file taken.
  std::uint64_t max_bytes = std::uint64_t{20} << 20;
  std::chrono::milliseconds max_time{60000};
  std::uint64_t log_tail = std::uint64_t{4} << 20;
};

// One file of the bundle, already masked.
struct BundleFile {
  std::string name;  // relative, "state/db.local"
  std::string content;
};

struct Bundle {
  std::vector<BundleFile> files;     // the manifest last
  std::vector<std::string> missing;  // "<what>: <why>"
  std::vector<std::string> cut;      // "<what>: <why>"
};

// Gathers the bundle's files (reads only) and adds "manifest.txt".
[[nodiscard]] Bundle GatherDiagnostics(const DiagnosticsInputs& inputs);

struct DiagnosticsWritten {
  std::string path;
  std::uint64_t bytes = 0;
};
// Gathers and writes the bundle (mode 0600, never over an existing file).
[[nodiscard]] base::Result<DiagnosticsWritten> WriteDiagnostics(const DiagnosticsInputs& inputs);

}  // namespace tavik::service
