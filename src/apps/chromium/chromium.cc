/*
 * Implements the managed-application interface for a browser that the supervisor installs but
 * never runs: Start, Stop, Uninstall and the "uninstall" and "stop" actions only log. Install
 * compares the app folder's version file with the instructed version and checks that the binary
 * link resolves; if both hold it only marks the state idle. Otherwise it gets host information and
 * an installer, both replaceable through Options, runs the installer, points a symlink at the
 * binary, and writes the version file last. One file-wide mutex guards the record and state of
 * every browser object; because std::mutex is not recursive, code holding it must not call the
 * locking accessors.
 */
#include "apps/chromium/chromium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "apps/chromium/chromium_log.h"
#include "apps/record_fields.h"
#include "platform/scoped_fd.h"
#include "utils/files.h"

namespace tavik::apps::chromium {

namespace {

namespace fs = std::filesystem;

// Shared by every browser object.
std::mutex chromiumMutex;

// Whole seconds since the epoch of the context's clock; duration_cast truncates, so 1.9 s after
// the epoch gives 1.
int64_t UnixSeconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

Chromium::Chromium(const runtime::Context& context, Options options)
    : context_(context), options_(std::move(options)) {}

base::Clock& Chromium::Clock() const { return context_.clock; }

// An empty record name falls back to kName, so the folder can be resolved before any record has
// been decoded. The lock is released before context_.home.App is called.
base::Result<std::string> Chromium::AppFolder() const {
  std::string name;
  {
    std::lock_guard lock(chromiumMutex);
    name = record_.name.empty() ? std::string(kName) : record_.name;
  }
  return context_.home.App(name);
}

// ---- Accessors ------------------------------------------------------------------------------

std::string Chromium::GetName() const {
  std::lock_guard lock(chromiumMutex);
  return record_.name;
}

std::string Chromium::GetVersion() const {
  std::lock_guard lock(chromiumMutex);
  return record_.version;
}

void Chromium::SetVersion(std::string version) {
  std::lock_guard lock(chromiumMutex);
  record_.version = std::move(version);
}

std::string Chromium::GetAction() const {
  std::lock_guard lock(chromiumMutex);
  return record_.action;
}

std::string Chromium::GetEnv() const {
  std::lock_guard lock(chromiumMutex);
  return record_.env;
}

std::string Chromium::GetChecksum() const {
  std::lock_guard lock(chromiumMutex);
  return record_.checksum;
}

state::State Chromium::State() const {
  std::lock_guard lock(chromiumMutex);
  return state_;
}

void Chromium::SetState(state::State s) {
  std::lock_guard lock(chromiumMutex);
  state_ = s;
}

void Chromium::SetForceUpdateChan(std::shared_ptr<base::SignalQueue> channel) {
  std::lock_guard lock(chromiumMutex);
  force_update_chan_ = std::move(channel);
}

// The doubled braces are fmt escapes for literal braces.
std::string Chromium::String() const {
  std::lock_guard lock(chromiumMutex);
  return fmt::format(
      "Chromium: {{\n\tName: {}\n\tEnv: {}\n\tVersion: {}\n\tState: {}\n\tAction: {}\n"
      "\tLastUpdateTS: {}\n\tFirstInstallTS: {}\n\tChecksum: {}\n}}",
      record_.name, record_.env, record_.version, state_, record_.action,
      FormatLocalTime(record_.last_update_ts), FormatLocalTime(record_.first_install_ts),
      record_.checksum);
}

// Overwrites action, version and checksum with whatever the instruction holds, empty values
// included, and stamps the update time. first_install_ts and the hold are left as they are.
void Chromium::Update(const api::res::AppConfig& config, std::string_view env) {
  std::lock_guard lock(chromiumMutex);
  log.Info("Updating chromium");
  record_.action = config.Action;
  record_.version = config.Version;
  record_.checksum = config.Checksum;
  record_.env = std::string(env);
  record_.last_update_ts = UnixSeconds(Clock());
}

// After Update the record's version is the instructed one, so current_version can name a version
// that is not yet on disk.
nlohmann::json Chromium::ForgeConfigRequest() {
  std::lock_guard lock(chromiumMutex);
  return {{"current_version", record_.version}, {"status", state_}};
}

// The channel is copied under the lock and sent to outside it, so TrySend never runs while the
// shared mutex is held.
void Chromium::ForceUpdate() {
  std::shared_ptr<base::SignalQueue> channel;
  {
    std::lock_guard lock(chromiumMutex);
    channel = force_update_chan_;
  }
  if (channel == nullptr) {
    log.Info("forceUpdateChan is nil, skipping force update");
    return;
  }
  log.Info("Forcing update of supervisor");
  if (!channel->TrySend()) log.Warning("forceUpdateChan blocked, skipping force update");
}

// ---- Actions --------------------------------------------------------------------------------

base::Status Chromium::PerformAction(std::stop_token stop,
                                     const api::options::Supervisor& options) {
  // PerformUnlessHeld receives the shared mutex and the record. One callback marks the state
  // kError; the other carries out the instructed action.
  return PerformUnlessHeld(
      log, kName, chromiumMutex, record_, Clock(),
      [&](const Instruction&) { SetState(state::State::kError); },
      [&] { return performInstruction(stop, options); });
}

InstructionHold Chromium::Hold() const {
  std::lock_guard lock(chromiumMutex);
  return record_.hold;
}

bool Chromium::ReleaseHold() {
  std::lock_guard lock(chromiumMutex);
  return apps::ReleaseHold(log, kName, record_.hold);
}

base::Status Chromium::performInstruction(std::stop_token stop,
                                          const api::options::Supervisor& options) {
  // Only a failed install returns an error. An empty, "uninstall", "stop" or unknown action counts
  // as success, as the App contract requires.
  const std::string action = GetAction();
  if (action.empty()) {
    log.Warning("No action to perform");
  } else if (action == "install") {
    if (auto st = Install(stop, options); !st) {
      return base::Fail(base::Wrap("error installing chromium", st.error()));
    }
  } else if (action == "uninstall") {
    log.Info("unimplemented");
  } else if (action == "stop") {
    log.Info("Stop action received, but chromium is not a managed process (no-op)");
  } else {
    log.Error("Unknown Action {}", action);
  }
  return {};
}

base::Status Chromium::Start(std::stop_token /*stop*/) {
  log.Info("Start called, but chromium is not managed as a running process (no-op)");
  return {};
}

void Chromium::Stop(std::stop_token /*stop*/, bool /*force*/) {
  log.Info("Stop called, but chromium is not managed as a running process (no-op)");
}

base::Status Chromium::Uninstall(std::stop_token /*stop*/) {
  log.Info("unimplemented");
  return {};
}

std::string Chromium::installedVersion(const std::string& folder) const {
  return ReadVersionFile(log, "chromium", folder);
}

base::Status Chromium::Install(std::stop_token stop, const api::options::Supervisor&) {
  log.Info("Installing chromium");
  auto folder = AppFolder();
  if (!folder) return base::Fail(folder.error());
  const std::string link = (fs::path(*folder) / kLinkName).string();

  const std::string installed = installedVersion(*folder);
  const std::string wanted = GetVersion();
  // The shortcut needs a version read from the file and either no instructed version or the same
  // one. For example, "1.0" installed with "2.0" wanted reinstalls, while "1.0" with "" wanted
  // goes on to the binary check.
  if (!installed.empty() && (wanted.empty() || wanted == installed)) {
    struct stat st {};
    // ::stat follows the link, so a link whose target is gone counts as missing and leads to a
    // reinstall.
    if (::stat(link.c_str(), &st) == 0) {
      std::error_code ec;
      if (fs::is_symlink(link, ec)) {
        log.Info("Chromium already installed (version tracking: {}, symlink: {} -> {})", installed,
                 link, fs::read_symlink(link, ec).string());
      } else {
        log.Info("Chromium already installed (version tracking: {}, binary: {})", installed, link);
      }
      SetState(state::State::kIdle);
      return {};
    }
    log.Info("Chromium version file exists but binary missing, reinstalling");
  }

  auto host = options_.host_info ? options_.host_info() : GetHostInfo();
  if (!host) return base::Fail(base::Wrap("error getting host info", host.error()));
  log.Info("Host info: platform={}, family={}, version={}", host->platform, host->family,
           host->platform_version);

  // The home is taken two directory levels above the app folder: a folder /h/apps/chromium gives
  // /h.
  std::string home = fs::path(*folder).parent_path().parent_path().string();
  auto installer = options_.make_installer ? options_.make_installer(host->platform, home)
                                           : NewChromeInstaller(host->platform, home);
  if (!installer) {
    return base::Fail(base::Errorf("failed to create Chrome installer: {}", installer.error()));
  }
  auto result = (*installer)->Install(stop);
  if (!result) return base::Fail(base::Errorf("failed to install Chrome: {}", result.error()));

  // A failed link or version file only warns; the install still reports success and the state
  // becomes idle. A version file without a working link makes the next Install reinstall.
  if (auto st = createBinarySymlink(result->BinaryPath); !st) {
    log.Warning("Error creating chromium symlink: {}", st.error());
  }
  if (auto st = writeVersionFile(); !st) log.Warning("Error writing version file: {}", st.error());
  SetState(state::State::kIdle);
  log.Info("Chromium installation completed successfully");
  return {};
}

base::Status Chromium::createBinarySymlink(const std::string& target) const {
  auto folder = AppFolder();
  if (!folder) return base::Fail(base::Wrap("creating chromium folder", folder.error()));
  const std::string link = (fs::path(*folder) / kLinkName).string();
  std::error_code ec;
  // The old link must go first because symlink fails on an existing name; fs::remove deletes the
  // link itself, not its target.
  fs::remove(link, ec);  // whatever was there; a failure shows when the link is made
  fs::create_directories(*folder, ec);
  if (ec) {
    return base::Fail(base::Wrap("creating chromium folder",
                                 base::Errorf("mkdir {}: {}", *folder, ec.message())));
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    int err = errno;
    return base::Fail(base::Errorf("creating symlink {} -> {}: symlink {} {}: {}", link, target,
                                   target, link, base::ErrnoText(err)));
  }
  log.Info("Created chromium symlink: {} -> {}", link, target);
  return {};
}

base::Status Chromium::writeVersionFile() const {
  auto folder = AppFolder();
  if (!folder) return base::Fail(base::Wrap("error creating chromium folder", folder.error()));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    return base::Fail(base::Wrap("error creating chromium folder",
                                 base::Errorf("mkdir {}: {}", *folder, ec.message())));
  }
  std::string version = GetVersion();
  // An empty record version is written as "installed", so the file is never written empty.
  if (version.empty()) version = "installed";
  const std::string path = (fs::path(*folder) / kVersionFileName).string();
  return platform::WriteWholeFile(path, version, 0644);
}

// ---- Stored record --------------------------------------------------------------------------

base::Result<nlohmann::ordered_json> Chromium::MarshalJSON() const {
  std::lock_guard lock(chromiumMutex);
  nlohmann::ordered_json j;
  j["name"] = record_.name;
  j["env"] = record_.env;
  j["version"] = record_.version;
  j["action"] = record_.action;
  j["last_update_ts"] = record_.last_update_ts;
  j["first_install_ts"] = record_.first_install_ts;
  j["checksum"] = record_.checksum;
  // The hold member appears only when the hold is non-empty; otherwise the record holds just the
  // fixed members above.
  if (!record_.hold.Empty()) j[kHoldMember] = record_.hold.ToJSON();
  return j;
}

base::Status Chromium::UnmarshalJSON(const nlohmann::json& record) {
  // A record that is not an object fails before the lock is taken, with a message in the style of
  // a JSON decoding error.
  if (!record.is_object()) {
    return base::Fail(base::Errorf(
        "json: cannot unmarshal {} into a value of type chromium.Chromium", record.type_name()));
  }
  std::lock_guard lock(chromiumMutex);
  // Decoding works on a copy that replaces record_ only after every member has decoded, so a
  // wrong-typed member leaves the stored record unchanged.
  Record next = record_;
  for (auto [member, field] :
       {std::pair{"name", &next.name}, std::pair{"env", &next.env},
        std::pair{"version", &next.version}, std::pair{"action", &next.action},
        std::pair{"checksum", &next.checksum}}) {
    if (auto st = DecodeText(record, member, field); !st) return st;
  }
  if (auto st = DecodeInt64(record, "last_update_ts", &next.last_update_ts); !st) return st;
  if (auto st = DecodeInt64(record, "first_install_ts", &next.first_install_ts); !st) return st;
  if (auto st = InstructionHold::Decode(record, &next.hold); !st) return st;
  record_ = std::move(next);
  return {};
}

// ---- Construction ---------------------------------------------------------------------------

std::shared_ptr<Chromium> NewApp(std::string version, std::string action, std::string env,
                                 std::shared_ptr<base::SignalQueue> f,
                                 const runtime::Context& context, Options options) {
  // Fields are set directly under the mutex; first_install_ts keeps its default. String then takes
  // the lock again, which is why the block above is closed first.
  auto app = std::make_shared<Chromium>(context, std::move(options));
  {
    std::lock_guard lock(chromiumMutex);
    app->record_.name = std::string(kName);
    app->record_.version = std::move(version);
    app->record_.action = std::move(action);
    app->record_.env = std::move(env);
    app->record_.last_update_ts = UnixSeconds(app->Clock());
    app->force_update_chan_ = std::move(f);
  }
  log.Info("New Chromium application created: {}", app->String());
  return app;
}

AppFactory Kind(const runtime::Context& context, Options options) {
  // The factory captures the context by reference, so the context must outlive every call. Each
  // call copies the captured options, giving every new object the same hooks.
  return [&context, options = std::move(options)]() -> std::shared_ptr<App> {
    return std::make_shared<Chromium>(context, options);
  };
}

}  // namespace tavik::apps::chromium
