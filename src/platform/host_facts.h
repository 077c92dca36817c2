// The host's capacity as the backend is told it: processors, memory and free disk space.
#pragma once

#include <cstdint>
#include <string>

namespace tavik::platform {

struct HostFacts {
  int64_t cpu_cores = 0;           // processors online
  int64_t memory_total_bytes = 0;  // physical memory
  int64_t disk_free_bytes = 0;     // bytes available to unprivileged users on `path`'s file system
};

// Reads the facts now (nothing is cached). A fact that cannot be read is 0. Implemented per
// operating system. Thread-safe.
[[nodiscard]] HostFacts ReadHostFacts(const std::string& path);

}  // namespace tavik::platform
