// The supervisor's persistent memory: its identity towards the backend, the backend environment,
// the deployment key, the managed applications and the supervisor versions skipped after a failed
// upgrade, kept in a one-line JSON state file with a backup of the previous file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The lock file beside the state file ("db.local" -> "db.local.lock"). The command line holds it
// around each of its load-modify-saves, the service around each save, so that neither saves a
// copy older than what the other saved since.
[[nodiscard]] std::string LockPathFor(const std::string& state_path);

// Holds the state-file lock (an exclusive flock on LockPathFor(state path)) while it lives.
class StateFileLock {
 public:
  // Blocks until the lock is held. The other holders keep it only for a load-modify-save, never
  // across a network exchange. Errors: "error while locking state file <lock path>: ...".
  [[nodiscard]] static base::Result<StateFileLock> Acquire(const std::string& state_path);
  StateFileLock(StateFileLock&& other) noexcept;
  StateFileLock& operator=(StateFileLock&&) = delete;
  StateFileLock(const StateFileLock&) = delete;
  ~StateFileLock();

 private:
  explicit StateFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Threading: one thread changes the record at a time (the loading thread at start, then the
// update loop, or the single thread of a command-line run). The application map's structure is
// guarded by a lock: that thread changes it only under the lock, other threads read it only
// through Apps(). The application objects guard themselves. The record lives for the whole
// process; Reload never replaces it or the application objects in it.
//
// The command line and the service share the state file. The members the command line writes
// ("deployment_key", "env", and each application's "id" and "secret_key") are taken from the file
// on every save when another writer changed them there since this state last read or wrote the
// file; every other member is this state's own.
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
  // new file whole. Holds the state-file lock throughout and first takes over what another writer
  // saved since (see above). Errors: "error while locking state file ...", "error while
  // marshaling state data to json: ...", "error while creating file <path>: ...", "error while
  // overwriting file <path>: ...".
  [[nodiscard]] base::Status Persist(const std::string& path, const std::string& backup_path);

  // One load-modify-save under the state-file lock: reloads the file (as Reload; a file that
  // cannot be loaded is logged and then saved over, becoming the backup), runs `change` and, when
  // it succeeds, saves (as Persist). `change` must not wait on the network or on the service.
  // Returns the first failure; nothing is saved after a failed change.
  [[nodiscard]] base::Status Update(const std::string& path, const std::string& backup_path,
                                    const std::function<base::Status(InternalState&)>& change);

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
  // The live map itself, for the owning thread's use. While other threads may read the map
  // (the service runs), its structure changes only through AddApp and RemoveApp. Never store a
  // null object in it.
  [[nodiscard]] apps::AppMap& GetApps() { return apps_; }
  // A copy of the map taken under its lock: for threads other than the owning one.
  [[nodiscard]] apps::AppMap Apps() const;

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

  // The members the command line writes, as they stand in the file or in memory.
  struct Shared {
    std::string deployment_key;
    std::string env;
    // Application name -> its record's ("id", "secret_key"), for records that have either.
    std::map<std::string, std::pair<std::string, std::string>> credentials;
    bool operator==(const Shared&) const = default;
  };

  // LoadFromDisk's steps 2 to 6 on this state.
  [[nodiscard]] base::Status Load(const std::string& path);
  // Persist without taking the lock (the caller holds it).
  [[nodiscard]] base::Status persistLocked(const std::string& path, const std::string& backup_path);
  // Takes over the members of `Shared` that the file at `path` holds changed since seen_.
  void mergeSaved(const std::string& path);
  [[nodiscard]] Shared sharedInMemory() const;

  base::Clock& clock_;
  apps::AppKinds app_kinds_;

  std::string supervisor_id_;
  std::string mac_address_;
  std::string deployment_key_;
  apps::AppMap apps_;
  std::string env_;
  bool persist_required_ = true;
  std::map<std::string, StoredTime> skipped_versions_;
  // The shared members as this state last read them from or wrote them to the file; none before
  // the first read of an existing file or the first write.
  std::optional<Shared> seen_;
  mutable std::mutex apps_mu_;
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
