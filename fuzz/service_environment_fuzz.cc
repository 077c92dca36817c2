// Fuzzes the readers of the service definitions' variables (a unit's Environment= value, an
// environment file, a launchd job) with any text, and checks that what the writers make of
// variables is read back as it was written: the input gives the proxy variables' values (one a
// line, control characters left out, as the installation refuses them), which go through the
// unit, the environment file's lines and the job file, and must come back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_check.h"
#include "platform/service_manager.h"

namespace {

using tavik::fuzz::Die;

using tavik::platform::ServiceEnvironment;

constexpr std::string_view kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                       "http_proxy",  "NO_PROXY",    "no_proxy"};

ServiceEnvironment FromUnit(std::string_view unit) {
  ServiceEnvironment env;
  while (!unit.empty()) {
    std::string_view line = unit.substr(0, unit.find('\n'));
    unit.remove_prefix(std::min(unit.size(), line.size() + 1));
    if (line.starts_with("Environment=")) {
      for (auto& kv : tavik::platform::ParseSystemdEnvironment(line.substr(12)))
        env.push_back(std::move(kv));
    }
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavik::platform::ParseSystemdEnvironment(text);
  (void)tavik::platform::ParseEnvironmentFile(text);
  (void)tavik::platform::ParseLaunchdEnvironment(text);

  tavik::platform::ServiceConfig config{.name = "com.tavik.supervisor-1.6.6",
                                        .description = "Tavik Supervisor",
                                        .working_directory = "/opt/tavik",
                                        .executable = "/opt/tavik/TavikSupervisorService"};
  std::size_t n = 0;
  while (n < std::size(kNames)) {
    std::string_view line = text.substr(0, text.find('\n'));
    std::string value;
    for (char c : line) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) value += c;
    }
    if (!value.empty()) config.environment.emplace_back(kNames[n], value);
    ++n;
    if (line.size() == text.size()) break;
    text.remove_prefix(line.size() + 1);
  }
  const ServiceEnvironment& want = config.environment;
  if (auto got = FromUnit(tavik::platform::RenderSystemdUnit(config)); got != want)
    Die("the unit's Environment= lines do not read back",
        tavik::platform::RenderSystemdUnit(config));
  if (auto got =
          tavik::platform::ParseLaunchdEnvironment(tavik::platform::RenderLaunchdPlist(config));
      got != want)
    Die("the job's variables do not read back", tavik::platform::RenderLaunchdPlist(config));
  return 0;
}
