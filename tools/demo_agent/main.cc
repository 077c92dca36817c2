// tavik-demo-agent: the stand-in agent that the development backend packs as "tavik-agent". It
// logs that it started, the names of its environment variables and the values of the ones that
// are not secret (the secret key shows masked), then waits until SIGTERM or SIGINT ends it with
// status 0; the supervisor ends it with SIGKILL. Lines go to the standard output and are appended
// to demo-agent.log beside the executable (or to the file named by DEMO_AGENT_LOG), because the
// supervisor gives the agent no standard output.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "utils/masking.h"

extern char** environ;

namespace {

std::ofstream log_file;

void Log(const std::string& message) {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now());
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z demo-agent[{}]: {}\n", now, ::getpid(),
                                 message);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  if (log_file.is_open()) log_file << line << std::flush;
}

std::filesystem::path OwnDirectory() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : self.parent_path();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::filesystem::path dir = OwnDirectory();
  std::string log_path = Env("DEMO_AGENT_LOG");
  if (log_path.empty()) log_path = (dir / "demo-agent.log").string();
  log_file.open(log_path, std::ios::app);

  // The supervisor writes the installed version beside the agent before starting it.
  std::string version = "unknown";
  if (std::ifstream in(dir / "current_version.txt"); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    version = ss.str();
  }
  Log(fmt::format("started, version {}, directory {}", version, dir.string()));

  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    names.push_back(entry.substr(0, entry.find('=')));
  }
  std::sort(names.begin(), names.end());
  Log(fmt::format("environment names: {}", fmt::join(names, " ")));
  for (const char* name :
       {"TAVIK_ENV", "TAVIK_SUPERVISOR_HOME", "AGENT_ID", "TAVIK_PRIVATE_IPV4"}) {
    if (std::getenv(name) != nullptr) Log(fmt::format("{}={}", name, Env(name)));
  }
  if (std::getenv("AGENT_SECRET_KEY") != nullptr) {
    Log(fmt::format("AGENT_SECRET_KEY={}", tavik::utils::MaskKeepLast5(Env("AGENT_SECRET_KEY"))));
  }

  int sig = 0;
  sigwait(&signals, &sig);
  Log(fmt::format("stopping on signal {}", sig));
  return 0;
}
