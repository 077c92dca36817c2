// The short description of the machine that every configuration request carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::supervisor {

// Members of the configuration request, in this order at its top level.
struct machineInfo {
  int64_t CPUCores = 0;            // "cpu_cores": processors online (linux), 0 (darwin)
  int64_t DiskSpaceFreeBytes = 0;  // "disk_space_free_bytes": free bytes for the home (linux)
  int64_t MemoryTotalBytes = 0;    // "memory_total_bytes": physical memory (linux), 0 (darwin)
  std::string CPUArch;             // "cpu_arch": "amd64", "arm64", ...
  std::string Hostname;            // "hostname", or "unknown"
  std::string OsType;              // "os_type": the flavour word, "linux" or "darwin"
  std::string OsVersion;           // "os_version", or "unknown"
};

// The description as `flavour` ("linux" or "darwin") reports it; the free disk space is that of
// `home`'s file system (0 when empty). The darwin flavour reports the three capacity members as
// 0. Nothing is cached: the host name, the OS version and the host's capacity are read anew on
// every call. Thread-safe.
[[nodiscard]] machineInfo getMachineInfoFor(std::string_view flavour,
                                            const std::string& home = {});

// The OS version for the build's flavour, "unknown" when it cannot be found.
[[nodiscard]] std::string getOSVersion();
// darwin: the trimmed output of `sw_vers -productVersion` (found through PATH), "unknown" when it
// cannot be run or exits non-zero. linux: VERSION_ID of `os_release` (else of
// /usr/lib/os-release when `os_release` is the default and missing), "unknown" when absent or
// empty.
[[nodiscard]] std::string getOSVersionFor(std::string_view flavour,
                                          const std::string& os_release = "/etc/os-release");

// The unquoted value of VERSION_ID in an os-release text; empty when there is none.
[[nodiscard]] std::string OSReleaseVersionID(std::string_view content);

// The processor word of this build: "amd64" on x86-64, "arm64" on aarch64, else the kernel's
// machine name.
[[nodiscard]] std::string CPUArch();

}  // namespace tavik::supervisor
