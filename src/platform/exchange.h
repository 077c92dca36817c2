// Exchanging two directory entries at once, so that a path always names either the old or the new
// content and never nothing; claiming an entry with one rename that only one process can win.
#pragma once

#include <string>

#include "base/error.h"

namespace tavik::platform {

// Returned (as the error's kind) when the file system or the kernel cannot exchange entries.
inline constexpr base::ErrorKind kExchangeUnsupported{"exchange not supported"};

// Atomically swaps the entries `a` and `b` (both must exist, on one file system): afterwards `a`
// names what `b` named and the other way round. Fails with "exchange <a> <b>: <reason>", of kind
// kExchangeUnsupported when the file system cannot do it (the caller then falls back to renames).
// Thread-safe.
[[nodiscard]] base::Status ExchangePaths(const std::string& a, const std::string& b);

// Renames `from` to `to` (replacing `to`): of several processes that try it on the same `from`,
// exactly one moves it. True for that one, false when `from` no longer exists (another took it
// first). Fails with "rename <from> <to>: <reason>" otherwise. Thread-safe.
[[nodiscard]] base::Result<bool> ClaimByRename(const std::string& from, const std::string& to);

}  // namespace tavik::platform
