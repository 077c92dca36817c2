// Turns the creation of a named file in a watched directory into a signal on a queue. The update
// loop uses it for its trigger file: creating watched_files/update.txt makes it poll at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal_queue.h"
#include "platform/dir_watcher.h"

namespace tavik::filewatcher {

// A kind of file-system event; the values are the platform::FsOp bits (1 is a creation).
using Event = int;
inline constexpr Event kCreate = platform::kFsCreate;

// One watched file.
struct Config {
  std::string DirName;                       // the directory to watch; must not be empty
  std::string FileName;                      // the file inside it
  Event event = kCreate;                     // the kind of event that triggers
  std::shared_ptr<base::SignalQueue> OutCh;  // signalled without blocking; never closed here
  bool DeleteFileOnEvent = false;            // delete the file when it triggers
  std::function<void()> OnEvent;             // when set, called on the trigger before OutCh
};

// Starts watching on a thread of its own and returns at once. A watched directory that is removed
// is created again and watched again (a trigger file found in it then counts as created). The
// thread ends when `stop` is requested, when the returned thread object is stopped or destroyed,
// or when set-up fails (failures are only logged).
[[nodiscard]] std::jthread StartWatcher(std::stop_token stop, std::vector<Config> configs);

// Same as StartWatcher, with the watcher factory injected (tests).
[[nodiscard]] std::jthread StartWatcherWith(
    std::stop_token stop, std::vector<Config> configs,
    std::function<base::Result<std::unique_ptr<platform::DirWatcher>>()> make_watcher);

// The configuration whose joined, normalised path equals `path` byte for byte and whose event
// equals `op` exactly; nullopt without one.
[[nodiscard]] std::optional<Config> getTriggerConfig(const std::string& path, Event op,
                                                     const std::vector<Config>& configs);

// "directory cannot be empty" for an empty name.
[[nodiscard]] base::Status validateDirectory(const std::string& dir_name);

}  // namespace tavik::filewatcher
