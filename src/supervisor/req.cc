// The configuration request: the applications' entries and the machine description.
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/host_facts.h"
#include "platform/os_release.h"
#include "settings/settings.h"
#include "supervisor/machine_info.h"
#include "supervisor/supervisor.h"
#include "utils/host.h"

namespace tavik::supervisor {

namespace {

constexpr std::string_view kUnknown = "unknown";


// The buffer is zero-filled and gethostname is given one byte less than its size, so the last byte
// stays zero and the result is always terminated, even when a long name is cut short. A failing
// call yields "unknown".
std::string Hostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::string(kUnknown);
  return buf.data();
}

std::string DarwinOSVersion() {
  return platform::MacOSProductVersion().value_or(std::string(kUnknown));
}

// Reads the whole file and keeps only VERSION_ID. A file that cannot be opened, or one with no or
// an empty VERSION_ID, yields "unknown". The fallback to /usr/lib/os-release is tried only when
// the caller asked for exactly /etc/os-release.
std::string LinuxOSVersion(const std::string& os_release) {
  std::ifstream in(os_release, std::ios::binary);
  // os-release(5): /usr/lib/os-release is the fallback when /etc/os-release is missing.
  if (!in && os_release == "/etc/os-release") in.open("/usr/lib/os-release", std::ios::binary);
  if (!in) return std::string(kUnknown);
  std::stringstream content;
  content << in.rdbuf();
  std::string id = OSReleaseVersionID(content.str());
  return id.empty() ? std::string(kUnknown) : id;
}

}  // namespace

// Returns an empty string when the key is absent; LinuxOSVersion turns that into "unknown".
std::string OSReleaseVersionID(std::string_view content) {
  auto values = platform::ParseOSRelease(content);
  auto it = values.find("VERSION_ID");
  return it == values.end() ? std::string() : it->second;
}

std::string CPUArch() { return utils::CPUArch(); }

// Any flavour other than "darwin" is treated as Linux and read from `os_release`.
std::string getOSVersionFor(std::string_view flavour, const std::string& os_release) {
  if (flavour == "darwin") return DarwinOSVersion();
  return LinuxOSVersion(os_release);
}

std::string getOSVersion() { return getOSVersionFor(settings::OS()); }

// Core count, memory and free disk space are filled in only for "linux", and `home` is used only
// there; other flavours keep machineInfo's defaults for those fields. Architecture, host name, OS
// type and version are set for every flavour.
machineInfo getMachineInfoFor(std::string_view flavour, const std::string& home) {
  machineInfo info;
  if (flavour == "linux") {
    platform::HostFacts facts = platform::ReadHostFacts(home);
    info.CPUCores = facts.cpu_cores;
    info.MemoryTotalBytes = facts.memory_total_bytes;
    info.DiskSpaceFreeBytes = facts.disk_free_bytes;
  }
  info.CPUArch = CPUArch();
  info.Hostname = Hostname();
  info.OsType = std::string(flavour);
  info.OsVersion = getOSVersionFor(flavour);
  return info;
}

// Examples: "42" and "+42" give 42, "-7" gives -7. "+-5" keeps its '+', which from_chars rejects,
// so it gives 0; without the stored[1] check it would become -5. "", "+", "12a" and out-of-range
// values also give 0.
nlohmann::json Supervisor::ForgeConfigRequest() const {
  int64_t id = 0;
  std::string_view stored = State->SupervisorID();
  // Only a whole decimal number (optionally signed) counts; anything else is reported as 0.
  if (stored.size() > 1 && stored.front() == '+' && stored[1] != '-') stored.remove_prefix(1);
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), parsed);
  if (!stored.empty() && ec == std::errc() && end == stored.data() + stored.size()) id = parsed;
  // A json object keeps its members by ascending name, as the wire format wants.
  return {{"current_version", Version()}, {"status", "installed"}, {"id", id}};
}

base::Result<std::string> Supervisor::BuildConfigRequest(std::string_view reason) {
  nlohmann::json applications = nlohmann::json::object();
  applications["supervisor"] = ForgeConfigRequest();
  // The applications object sorts its keys, so "supervisor" lands among the app names
  // alphabetically. An app with that name replaces the supervisor's own entry.
  for (const auto& [name, app] : State->GetApps()) applications[name] = app->ForgeConfigRequest();

  machineInfo machine = getMachineInfoFor(settings::OS(), Home().Root());
  // ordered_json keeps insertion order, so the top-level fields are sent in exactly the order
  // assigned below.
  nlohmann::ordered_json body;
  body["applications"] = applications;
  body["cpu_cores"] = machine.CPUCores;
  body["disk_space_free_bytes"] = machine.DiskSpaceFreeBytes;
  body["memory_total_bytes"] = machine.MemoryTotalBytes;
  body["cpu_arch"] = machine.CPUArch;
  body["hostname"] = machine.Hostname;
  body["os_type"] = machine.OsType;
  body["os_version"] = machine.OsVersion;
  body["request_reason"] = reason;
  try {
    // Text that is not valid UTF-8 (a host name, a key) is sent with U+FFFD in its place rather
    // than failing the whole poll.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    // Any other failure of dump becomes an error Result carrying the library's message.
    return base::Fail(base::Error(e.what()));
  }
}

}  // namespace tavik::supervisor
