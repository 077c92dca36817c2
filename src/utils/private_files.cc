#include "utils/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/scoped_fd.h"

namespace tavik::utils {

base::Status RestrictAccess(const std::string& path, mode_t mode) {
  // Through one descriptor, so that the owner and mode land on the object that was checked; a
  // FIFO never blocks the open.
  platform::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), path);
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("{} is neither a regular file nor a directory", path));
  }
  // The owner first: chown clears set-user-ID bits that chmod must not see come back.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
    return base::Fail(base::PathError("chown", path, errno));
  }
  if (::fchmod(fd.get(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return {};
}

base::Status MakePrivateDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("mkdir", path, errno));
  }
  return RestrictAccess(path, mode);
}

}  // namespace tavik::utils
