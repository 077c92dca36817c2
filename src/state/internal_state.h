// The supervisor's persistent memory: its identity towards the backend, the backend environment,
// the deployment key, the managed applications and the supervisor versions skipped after a failed
// upgrade, kept in a one-line JSON state file with a backup of the previous file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apps/app.h"
#include "apps/convert.h"
#include "base/clock.h"
#include "base/error.h"
#include "state/stored_time.h"
#include "state/version.h"

namespace tavik::state {

struct LoadResult;

// Threading: no lock. One thread changes the record at a time (the loading thread at start, then
// the update loop, or the single thread of a command-line run). Other threads reach the
// application objects only through their own locked operations. The record lives for the whole
// process; Reload never replaces it or the application objects in it.
class InternalState {
 public:
  struct Options {
    // Time source for "last_write" and skipped versions; the real clock when null. Must outlive
    // the state.
    base::Clock* clock = nullptr;
    // The application kinds that stored records can become (see apps::Convert).
    apps::AppKinds app_kinds;
  };

  // A fresh state: the environment name is TAVIK_ENV with spaces, line feeds and carriage
  // returns removed, no applications, no skipped versions, other texts empty, and persisting
  // required (so that the first Persist writes a file).
  InternalState();
  explicit InternalState(Options options);
  InternalState(const InternalState&) = delete;
  InternalState& operator=(const InternalState&) = delete;

  // The state file's content: one JSON object on one line, members in the order "supervisor_id",
  // "mac_address" (only when set), "env", "apps" (records by ascending name), "last_write" (whole
  // seconds of now), "version", "deployment_key" (only when set), "skipped_versions" (only when
  // there is one; RFC 3339 with the local offset). Fails when an application's record fails.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;

  // Decodes a state file's content onto this state. A content that is not a JSON object, or a
  // known member of the wrong JSON type, fails and leaves the state untouched. Otherwise the four
  // texts take the file's values (empty when missing or null), "skipped_versions" replaces the
  // skipped versions when present and not null, unknown members and "last_write"/"version" are
  // ignored, and "apps" is decoded onto the live applications by apps::Convert (whose failure is
  // returned after the texts were taken).
  [[nodiscard]] base::Status UnmarshalJSON(std::string_view data);

  // Writes the state file when persisting is required, leaving the previous file as the backup
  // (a failed backup is only logged). Every call that finds persisting required clears it, also
  // when writing fails. The file is replaced atomically: readers and crashes see the old or the
  // new file whole. Errors: "error while marshaling state data to json: ...", "error while
  // creating file <path>: ...", "error while overwriting file <path>: ...".
  [[nodiscard]] base::Status Persist(const std::string& path, const std::string& backup_path);

  // Re-reads the state file into this same state (an absent file changes nothing). Fails with
  // "could not load internal state from disk: <load error>".
  [[nodiscard]] base::Status Reload(const std::string& path);

  // True when `version` was skipped at most 24 hours ago. An older entry is removed (and
  // persisting marked required).
  [[nodiscard]] bool IsSkippedVersion(const std::string& version);
  // Records `version` as skipped now (replacing an earlier entry) and marks persisting required.
  void SkipVersion(const std::string& version);
  // The skipped versions with the moment each was skipped, expired ones included.
  [[nodiscard]] const std::map<std::string, StoredTime>& SkippedVersions() const {
    return skipped_versions_;
  }

  // Application name -> its GetVersion().
  [[nodiscard]] std::map<std::string, std::string> InstalledApps() const;
  // The application stored under `name`, or null.
  [[nodiscard]] std::shared_ptr<apps::App> GetAppByName(std::string_view name) const;
  // Stores `app` under its GetName(), replacing one of that name. A null `app` is ignored.
  void AddApp(std::shared_ptr<apps::App> app);
  void RemoveApp(std::string_view name);
  // The live map itself, for the owning thread's use. Never store a null object in it.
  [[nodiscard]] apps::AppMap& GetApps() { return apps_; }

  // The setters and the application operations above do not mark the state changed; callers do
  // that with SetPersistRequired(true) before Persist.
  void SetPersistRequired(bool required) { persist_required_ = required; }
  [[nodiscard]] bool PersistRequired() const { return persist_required_; }

  [[nodiscard]] const std::string& SupervisorID() const { return supervisor_id_; }
  void SetSupervisorID(std::string id) { supervisor_id_ = std::move(id); }
  [[nodiscard]] const std::string& MacAddress() const { return mac_address_; }
  void SetMacAddress(std::string mac) { mac_address_ = std::move(mac); }
  [[nodiscard]] const std::string& DeploymentKey() const { return deployment_key_; }
  void SetDeploymentKey(std::string key) { deployment_key_ = std::move(key); }
  [[nodiscard]] const std::string& Env() const { return env_; }
  void SetEnv(std::string env) { env_ = std::move(env); }

 private:
  friend LoadResult LoadFromDisk(std::shared_ptr<InternalState>, const std::string&, Options);

  // LoadFromDisk's steps 2 to 6 on this state.
  [[nodiscard]] base::Status Load(const std::string& path);

  base::Clock& clock_;
  apps::AppKinds app_kinds_;

  std::string supervisor_id_;
  std::string mac_address_;
  std::string deployment_key_;
  apps::AppMap apps_;
  std::string env_;
  bool persist_required_ = true;
  std::map<std::string, StoredTime> skipped_versions_;
};

// What LoadFromDisk gives back: the state (always set) and the load's status.
struct LoadResult {
  std::shared_ptr<InternalState> state;
  base::Status status;
};

// Loads the state file at `path` onto `state`, or onto a fresh state made with `options` when
// `state` is null. A missing file is no error. Errors (the state is returned with them): "error
// while reading state db file: ..." and "error while unmarshalling data '<content>' from disk.
// Error: ..." (content masked). Logs the masked content it read.
[[nodiscard]] LoadResult LoadFromDisk(std::shared_ptr<InternalState> state,
                                      const std::string& path,
                                      InternalState::Options options = {});

}  // namespace tavik::state
