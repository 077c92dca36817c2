// Files and folders that only the supervisor's own user may read: its executables, which carry
// the request-signing key and the error-tracking token, and the folders that hold them. Any
// thread may call these.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tavik::utils {

// Makes `path` (a regular file or a directory, never followed when it is a symbolic link) owned by
// this process's effective user and group (root for the service) and gives it exactly `mode`.
// Fails with base::PathError("open"|"chown"|"chmod", path, errno), or "<path> is neither a regular
// file nor a directory".
[[nodiscard]] base::Status RestrictAccess(const std::string& path, mode_t mode);

// Creates the directory `path` with `mode` when it is missing (its parent must exist), then
// RestrictAccess(path, mode), so that an existing directory gets the same owner and mode. Fails
// with base::PathError("mkdir", path, errno) or RestrictAccess's errors.
[[nodiscard]] base::Status MakePrivateDir(const std::string& path, mode_t mode);

}  // namespace tavik::utils
