#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "platform/host_facts.h"

namespace tavik::platform {

HostFacts ReadHostFacts(const std::string& path) {
  HostFacts facts;
  if (long n = ::sysconf(_SC_NPROCESSORS_ONLN); n > 0) facts.cpu_cores = n;
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    facts.memory_total_bytes = static_cast<int64_t>(si.totalram) * si.mem_unit;
  }
  struct statvfs vfs {};
  if (!path.empty() && ::statvfs(path.c_str(), &vfs) == 0) {
    // f_bavail: what a process without the root reserve can still write.
    facts.disk_free_bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  }
  return facts;
}

}  // namespace tavik::platform
