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
    auto c = getTriggerConfig(event.path, event.ops, configs);
    if (!c) continue;
    log.Info("{} has been created.", c->FileName);
    std::string path = JoinClean(c->DirName, c->FileName);
    if (c->DeleteFileOnEvent) {
      std::error_code ec;
      if (!std::filesystem::remove(path, ec) && ec) {
        log.Error("Unable to delete file {} in directory {} : {}", c->FileName, c->DirName,
                  ec.message());
      }
    }
    if (c->OutCh->TrySend()) {
      log.Info("Sending message to channel {}", fmt::ptr(c->OutCh.get()));
    } else {
      log.Error("Channel is full for file {}.", c->FileName);
    }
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
