#include "filewatcher/filewatcher.h"

#include <filesystem>

#include "logging/logger.h"

namespace tavik::filewatcher {

namespace {

logging::Logger& log = logging::NewPackageLogger("fileWatcher", "FileWatcher");

std::string JoinClean(const std::string& dir, const std::string& file) {
  std::string joined = (std::filesystem::path(dir) / file).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string CleanDir(const std::string& dir) {
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The trigger of `c` has happened: the file is deleted when asked for and the queue signalled.
void fire(const Config& c) {
  log.Info("{} has been created.", c.FileName);
  if (c.DeleteFileOnEvent) {
    std::error_code ec;
    if (!std::filesystem::remove(JoinClean(c.DirName, c.FileName), ec)) {
      if (!ec) {
        // Already taken: the file was there when the watch was set up, and its creation's event
        // arrives after it was found.
        log.Info("{} was already taken", c.FileName);
        return;
      }
      log.Error("Unable to delete file {} in directory {} : {}", c.FileName, c.DirName,
                ec.message());
    }
  }
  if (c.OnEvent) c.OnEvent();
  if (c.OutCh->TrySend()) {
    log.Info("Sending message to channel {}", fmt::ptr(c.OutCh.get()));
  } else {
    log.Error("Channel is full for file {}.", c.FileName);
  }
}

// The trigger files of `dir` that exist already (made in the gap before its watch was set up
// again) count as created now; the creation's event, if it comes too, finds the file taken.
void fireExisting(const std::string& dir, const std::vector<Config>& configs) {
  for (const auto& c : configs) {
    if (CleanDir(c.DirName) != dir || (c.event & kCreate) == 0) continue;
    std::error_code exists_ec;
    if (std::filesystem::exists(JoinClean(c.DirName, c.FileName), exists_ec)) fire(c);
  }
}

// A file to be deleted on its creation that is there before the watch starts was made while the
// service was down or starting: it is deleted without a signal, since the service's first cycle
// comes after the watch anyway. Left in place, it would turn every later trigger into a mere write.
void removeStale(const std::vector<Config>& configs) {
  for (const auto& c : configs) {
    if (!c.DeleteFileOnEvent || (c.event & kCreate) == 0) continue;
    std::error_code ec;
    if (std::filesystem::remove(JoinClean(c.DirName, c.FileName), ec)) {
      log.Info("Removed {} left from before the watch", c.FileName);
    } else if (ec) {
      log.Error("Unable to delete file {} in directory {} : {}", c.FileName, c.DirName,
                ec.message());
    }
  }
}

// The watch of `dir` has ended (the directory was removed, e.g. by the uninstallation of another
// version): the directory is made again and watched again, and a trigger file created in between
// counts as created now.
void rewatch(platform::DirWatcher& w, const std::string& dir, const std::vector<Config>& configs) {
  bool ours = false;
  for (const auto& c : configs) ours = ours || CleanDir(c.DirName) == dir;
  if (!ours) return;
  log.Warning("Watch of {} ended, creating the directory again and watching it", dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 as reduced by the process's umask
  if (ec) log.Error("Error creating directory {}: {}", dir, ec.message());
  if (auto a = w.Add(dir); !a) {
    log.Error("Unable to watch {}: {}", dir, a.error());
    return;
  }
  fireExisting(dir, configs);
}

void watchLoop(std::stop_token stop, platform::DirWatcher& w, const std::vector<Config>& configs) {
  for (;;) {
    auto next = w.Next(stop);
    if (std::holds_alternative<std::monostate>(next)) {
      log.Info("DONE!!!!!!");
      return;
    }
    if (auto* err = std::get_if<base::Error>(&next)) {
      log.Error("New FS Watch Error: {}", *err);
      continue;
    }
    const auto& event = std::get<platform::FsEvent>(next);
    log.Info("Got event {}", event.String());
    if (event.ops & platform::kFsUnwatched) {
      rewatch(w, event.path, configs);
      continue;
    }
    auto c = getTriggerConfig(event.path, event.ops, configs);
    if (!c) continue;
    fire(*c);
    log.Info("New FS Watch Event: {}", event.String());
  }
}

void watchForFile(
    std::stop_token stop, const std::vector<Config>& configs,
    const std::function<base::Result<std::unique_ptr<platform::DirWatcher>>()>& make_watcher) {
  auto w = make_watcher();
  if (!w) {
    log.Error("Unable to create FSWatcher: {}", w.error());
    return;
  }
  auto close = [&] {
    if (auto s = (*w)->Close(); !s) log.Error("failed to close file watcher: {}", s.error());
  };
  removeStale(configs);
  for (const auto& c : configs) {
    if (auto v = validateDirectory(c.DirName); !v) {
      log.Error("Invalid directory {}: {}", c.DirName, v.error());
      close();
      return;
    }
    if (auto a = (*w)->Add(c.DirName); !a) {
      log.Error("Unable to watch {}: {}", c.DirName, a.error());
      close();
      return;
    }
  }
  // Made between the removal above and the watch: created now.
  for (const auto& c : configs) {
    std::error_code ec;
    if (c.DeleteFileOnEvent && (c.event & kCreate) != 0 &&
        std::filesystem::exists(JoinClean(c.DirName, c.FileName), ec)) {
      fire(c);
    }
  }
  watchLoop(stop, **w, configs);
  close();
}

}  // namespace

std::optional<Config> getTriggerConfig(const std::string& path, Event op,
                                       const std::vector<Config>& configs) {
  for (const auto& c : configs) {
    if (JoinClean(c.DirName, c.FileName) == path && c.event == op) return c;
  }
  return std::nullopt;
}

base::Status validateDirectory(const std::string& dir_name) {
  if (dir_name.empty()) return base::Fail(base::Errorf("directory cannot be empty"));
  return {};
}

std::jthread StartWatcherWith(
    std::stop_token stop, std::vector<Config> configs,
    std::function<base::Result<std::unique_ptr<platform::DirWatcher>>()> make_watcher) {
  return std::jthread([stop, configs = std::move(configs),
                       make_watcher = std::move(make_watcher)](std::stop_token own) {
    // Ends on the caller's cancellation or when the returned thread object is stopped.
    std::stop_source either;
    std::stop_callback on_caller(stop, [&either] { either.request_stop(); });
    std::stop_callback on_own(own, [&either] { either.request_stop(); });
    watchForFile(either.get_token(), configs, make_watcher);
  });
}

std::jthread StartWatcher(std::stop_token stop, std::vector<Config> configs) {
  return StartWatcherWith(stop, std::move(configs), platform::NewDirWatcher);
}

}  // namespace tavik::filewatcher
