// Shared fixtures of the agent tests: a home directory, packages, a clock whose sleeps return at
// once, and a waiter for what other threads do.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/agent/agent.h"
#include "base/clock.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"
#include "testing/wait_for.h"
#include "utils/transfer_test_helpers.h"

namespace tavik::apps::agent {
namespace fs = std::filesystem;
}  // namespace tavik::apps::agent

namespace tavik::apps::agent::testing {

// A clock whose waits end at once at their deadline (moving its time there) unless the
// predicate holds first, and which records every wait. For code that only sleeps.
class InstantClock : public base::Clock {
 public:
  base::SysTime Now() const override {
    std::lock_guard lock(mu_);
    return base::SysTime(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<base::SysTime::duration>(offset_);
  }
  base::MonoTime SteadyNow() const override {
    std::lock_guard lock(mu_);
    return base::MonoTime{} + offset_;
  }
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&, std::stop_token stop,
                 base::MonoTime deadline, const std::function<bool()>& pred) override {
    if (pred()) return true;
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    auto now = base::MonoTime{} + offset_;
    if (deadline > now) {
      waits_.push_back(deadline - now);
      offset_ += deadline - now;
    }
    return false;
  }
  std::vector<base::Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  base::Duration offset_{0};
  std::vector<base::Duration> waits_;
};

using tavik::testing::WaitFor;

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// A zip package with these entries, as bytes.
inline std::string ZipBytes(const std::vector<utils::testing::FixtureEntry>& entries) {
  tavik::testing::TempDir tmp;
  std::string path = tmp.Join("p.zip");
  utils::testing::WriteArchive(path, utils::testing::Format::kZip, entries);
  return tavik::testing::ReadFile(path);
}

// A package whose "tavik-agent" is the shell script `body`.
inline std::string ScriptPackage(const std::string& body) {
  return ZipBytes({{"tavik-agent", AE_IFREG, 0755, "#!/bin/sh\n" + body}});
}

// Writes an executable shell script.
inline void WriteScript(const fs::path& path, const std::string& body) {
  tavik::testing::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The demo agent built with the project: a real executable that waits for a signal, copied
// under the name "tavik-agent" where a test needs that process name.
inline void CopyDemoAgent(const fs::path& dest) {
  fs::create_directories(dest.parent_path());
  fs::copy_file(TAVIK_DEMO_AGENT_PATH, dest, fs::copy_options::overwrite_existing);
  ::chmod(dest.c_str(), 0755);
}

// Whether `pid` is gone or only a zombie waiting for its parent.
inline bool GoneOrZombie(int pid) {
  std::string stat = tavik::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// A lister that never finds a process, so that waits for the agent's exit end at once.
inline runtime::ProcessLister NoProcesses() {
  return [](std::stop_token) -> base::Result<std::vector<platform::Process>> {
    return std::vector<platform::Process>{};
  };
}

}  // namespace tavik::apps::agent::testing
