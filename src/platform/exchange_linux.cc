// renameat2(2) with RENAME_EXCHANGE (Linux 3.15; ext4, xfs, btrfs, tmpfs and others).
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "platform/exchange.h"

namespace tavik::platform {

// RENAME_EXCHANGE swaps both names in one step. EINVAL, ENOSYS and EOPNOTSUPP tag the error with
// kExchangeUnsupported so the caller can fall back to renames; any other errno leaves the error
// without a kind.
base::Status ExchangePaths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  int err = errno;
  bool unsupported = err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
  return base::Fail(base::Error(fmt::format("exchange {} {}: {}", a, b, base::ErrnoText(err)),
                                unsupported ? &kExchangeUnsupported : nullptr));
}

base::Result<bool> ClaimByRename(const std::string& from, const std::string& to) {
  // rename only moves a source that exists, so among racing callers those that find it gone get
  // ENOENT and report false instead of an error.
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::Errorf("rename {} {}: {}", from, to, base::ErrnoText(errno)));
}

}  // namespace tavik::platform
