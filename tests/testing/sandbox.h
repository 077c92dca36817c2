// Runs a bash script as root inside fresh mount, PID and network namespaces, so that end-to-end
// tests can run the real executable without touching the host's system folders, processes or
// network. Inside: tmpfs over /etc/systemd/system, /Library and /var/log; "lo" up; a veth pair
// v0 (10.200.0.2/24) / v1 with a default route via 10.200.0.1, so that the outbound-interface
// lookup finds a MAC address. No packet leaves the namespace. When the script's process ends, the
// namespace and everything started in it end too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavik::testing {

class Sandbox {
 public:
  // True when sandboxes can be made here (root, unshare and ip available); `why` says otherwise.
  static bool Available(std::string* why);

  // Starts `script` (bash) after the set-up. `env` entries ("NAME=value") are added to this
  // process's environment. Standard output and error go to Output().
  explicit Sandbox(const std::string& script, const std::vector<std::string>& env = {},
                   bool with_route = true);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Sends `sig` to the script's process (through the namespace's first process).
  void Signal(int sig);
  // Waits for the script to end; its exit status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything the script wrote so far.
  [[nodiscard]] std::string Output() const;
  // Waits until Output() contains `text`; false on time-out.
  bool AwaitOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;  // the unshare process
  std::string dir_;
  std::optional<int> status_;
};

// Runs `script` in a sandbox to its end and expects (as test failures) exit status 0, every one
// of `markers` in its output and none of `absent`; the output is shown with each failure.
void RunExpectingMarkers(const std::string& script, const std::vector<std::string>& env,
                         std::chrono::seconds timeout, const std::vector<std::string>& markers,
                         const std::vector<std::string>& absent = {});

}  // namespace tavik::testing
