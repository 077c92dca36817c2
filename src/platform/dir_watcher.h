// File-system events in watched directories (inotify on Linux).
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <variant>

#include "base/error.h"

namespace tavik::platform {

// Event kinds, as bit flags; an event may carry several.
enum FsOp : int {
  kFsCreate = 1,
  kFsWrite = 2,
  kFsRemove = 4,
  kFsRename = 8,
  kFsChmod = 16,
  // The directory's watch has ended (the directory was removed or its file system unmounted):
  // no further event comes for it until it is added again. The path is the directory's.
  kFsUnwatched = 32,
};

struct FsEvent {
  std::string path;  // full path: the watched directory joined with the entry's name
  int ops = 0;       // FsOp bits

  // E.g. `CREATE "/home/watched_files/update.txt"`.
  [[nodiscard]] std::string String() const;
};

// One watcher: directories are added to it, and Next() returns their events in order.
class DirWatcher {
 public:
  virtual ~DirWatcher() = default;

  // Starts watching `dir` (not recursively). Fails when it is missing or cannot be read.
  [[nodiscard]] virtual base::Status Add(const std::string& dir) = 0;

  // Blocks in the kernel until the next event or watcher error, or until `stop` is requested
  // (returns std::monostate). Called from one thread at a time.
  [[nodiscard]] virtual std::variant<std::monostate, FsEvent, base::Error> Next(
      std::stop_token stop) = 0;

  // Releases the watcher's resources; further calls fail.
  [[nodiscard]] virtual base::Status Close() = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<DirWatcher>> NewDirWatcher();

}  // namespace tavik::platform
