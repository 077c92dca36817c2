// The browser application: a Chromium that the agent needs, installed through the platform's
// package manager (or by download), linked into the application's folder and recorded in a
// version file. It is never run, watched or removed by the supervisor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/options/supervisor.h"
#include "api/res/res.h"
#include "apps/app.h"
#include "apps/chromium/host_info.h"
#include "apps/chromium/installer.h"
#include "apps/convert.h"
#include "apps/state/state.h"
#include "apps/version_file.h"
#include "base/error.h"
#include "base/signal_queue.h"
#include "runtime/context.h"

namespace tavik::apps::chromium {

// The application's name and key.
inline constexpr std::string_view kName = "chromium";
// The link to the executable inside {home}/apps/chromium; the version file beside it.
inline constexpr std::string_view kLinkName = "chromium";

// The browser's own test seams; the defaults (empty) are the real ones.
struct Options {
  std::function<base::Result<HostInfo>()> host_info;  // empty: GetHostInfo
  // Makes the installer for a platform name; empty: NewChromeInstaller.
  std::function<base::Result<std::unique_ptr<ChromeInstaller>>(std::string_view platform,
                                                               const std::string& home)>
      make_installer;
};

// Threading: every accessor, Update and String take the package-wide lock for one read or write;
// Install and PerformAction run on the update loop's thread.
class Chromium final : public App {
 public:
  // The browser works in the context's home with its clock; the context outlives the object.
  explicit Chromium(const runtime::Context& context, Options options = {});

  void ForceUpdate() override;
  // {"current_version": Version, "status": the state's number}.
  [[nodiscard]] nlohmann::json ForgeConfigRequest() override;
  [[nodiscard]] std::string GetName() const override;
  [[nodiscard]] std::string GetVersion() const override;
  // Installs the browser unless the version file names the record's Version (or Version is empty
  // and some version is recorded) and the link leads to an existing file. Fails with "error
  // getting host info: ...", "failed to create Chrome installer: ...", "failed to install Chrome:
  // ..."; the link and the version file are written best effort. `options` is not used.
  [[nodiscard]] base::Status Install(std::stop_token stop,
                                     const api::options::Supervisor& options) override;
  // "install" runs Install ("error installing chromium: ..."); "uninstall" and "stop" only log,
  // as do an empty and an unknown action. An instruction held after failing again and again
  // (instruction_hold.h) is not tried: it succeeds and leaves the state Error.
  [[nodiscard]] base::Status PerformAction(std::stop_token stop,
                                           const api::options::Supervisor& options) override;
  void SetForceUpdateChan(std::shared_ptr<base::SignalQueue> channel) override;
  // No process is managed: both only log.
  [[nodiscard]] base::Status Start(std::stop_token stop) override;
  void Stop(std::stop_token stop, bool force) override;
  // Not implemented: logs "unimplemented" and succeeds.
  [[nodiscard]] base::Status Uninstall(std::stop_token stop) override;
  void Update(const api::res::AppConfig& config, std::string_view env) override;
  // {"name", "env", "version", "action", "last_update_ts", "first_install_ts", "checksum",
  //  "hold" (left out when empty)}.
  [[nodiscard]] base::Result<nlohmann::ordered_json> MarshalJSON() const override;
  [[nodiscard]] base::Status UnmarshalJSON(const nlohmann::json& record) override;
  [[nodiscard]] InstructionHold Hold() const override;
  bool ReleaseHold() override;

  void SetVersion(std::string version);
  [[nodiscard]] std::string GetAction() const;
  [[nodiscard]] std::string GetEnv() const;
  [[nodiscard]] std::string GetChecksum() const;
  [[nodiscard]] state::State State() const;
  void SetState(state::State s);
  // "Chromium: {\n\tName: ...\n\tEnv: ...\n\tVersion: ...\n\tState: ...\n\tAction: ...\n
  //  \tLastUpdateTS: ...\n\tFirstInstallTS: ...\n\tChecksum: ...\n}".
  [[nodiscard]] std::string String() const;

  // {home}/apps/{name}.
  [[nodiscard]] base::Result<std::string> AppFolder() const;

 private:
  struct Record {
    std::string name;
    std::string env;
    std::string version;
    std::string action;
    int64_t last_update_ts = 0;
    int64_t first_install_ts = 0;
    std::string checksum;
    InstructionHold hold;
  };

  friend std::shared_ptr<Chromium> NewApp(std::string, std::string, std::string,
                                          std::shared_ptr<base::SignalQueue>,
                                          const runtime::Context&, Options);

  [[nodiscard]] base::Clock& Clock() const;
  // PerformAction's work, without the hold.
  [[nodiscard]] base::Status performInstruction(std::stop_token stop,
                                                const api::options::Supervisor& options);
  [[nodiscard]] std::string installedVersion(const std::string& folder) const;
  [[nodiscard]] base::Status createBinarySymlink(const std::string& target) const;
  [[nodiscard]] base::Status writeVersionFile() const;

  const runtime::Context& context_;
  const Options options_;
  // Guarded by the package-wide lock.
  Record record_;
  state::State state_ = state::State::kIdle;
  std::shared_ptr<base::SignalQueue> force_update_chan_;
};

// A new browser record: Name "chromium", the given version, action and environment, LastUpdateTS
// now, state Idle. Logs "New Chromium application created: <String>". `f` may be null.
[[nodiscard]] std::shared_ptr<Chromium> NewApp(std::string version, std::string action,
                                               std::string env,
                                               std::shared_ptr<base::SignalQueue> f,
                                               const runtime::Context& context,
                                               Options options = {});

// The kind table entry through which stored "chromium" records become live objects; `context`
// outlives the table and every object made through it.
[[nodiscard]] AppFactory Kind(const runtime::Context& context, Options options = {});

}  // namespace tavik::apps::chromium
