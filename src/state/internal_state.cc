/*
 * Keeps the supervisor's persistent state (identity, environment, deployment key, applications and
 * skipped versions) in a JSON file. Writers exclude one another through an flock on a sibling
 * ".lock" file. Load decodes the file and records in seen_ the shared members it read. Before each
 * save, persistLocked merges in members another writer changed since then (mergeSaved), copies the
 * old file to the backup, then atomically replaces the file and records seen_ again. Update runs
 * reload, change and save under one lock. apps_mu_ is taken where apps_ is changed or copied.
 */
#include "state/internal_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/format.h"
#include "logging/logger.h"
#include "platform/scoped_fd.h"
#include "utils/files.h"
#include "utils/masking.h"

namespace tavik::state {

namespace {

logging::Logger& log = logging::NewPackageLogger("state", "Internal State");

// A skipped version stays skipped for 24 hours after SkipVersion.
constexpr auto kSkipDuration = std::chrono::hours(24);

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// True when `path` certainly does not exist; any other outcome of the lookup counts as "exists"
// so that an existing file is never treated as new.
bool NotExist(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing. For example, EACCES leads callers to treat the file as
  // existing.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Builds errors of the form "json: cannot unmarshal <type> into member \"<name>\" of type <want>".
base::Error TypeError(std::string_view member, const json& value, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into member \"{}\" of type {}", value.type_name(),
                      member, want);
}

// The members of the state file, decoded and type-checked but not yet applied.
struct FileRecord {
  std::string supervisor_id;
  std::string mac_address;
  std::string env;
  std::string deployment_key;
  apps::RawApps apps;
  std::optional<std::map<std::string, StoredTime>> skipped_versions;
};

// A missing or null member leaves *out unchanged. Any other non-string value is an error.
base::Status TakeText(const json& obj, std::string_view member, std::string* out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(TypeError(member, *it, "string"));
  *out = it->get<std::string>();
  return {};
}

base::Result<FileRecord> DecodeFile(std::string_view data) {
  json doc;
  try {
    // json::parse throws on malformed text; the handler below turns that into an error result.
    doc = json::parse(data);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag, and the text of the token it
    // stopped at ("; last read: '...'"): that can be part of a secret, and this message reaches
    // the log unmasked.
    std::string_view what = e.what();
    // The tag is removed only when the message starts with it and a "] " follows.
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    if (auto token = what.find("; last read: "); token != what.npos) what = what.substr(0, token);
    return base::Fail(base::Error(std::string(what)));
  }
  if (!doc.is_object()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into the state record", doc.type_name()));
  }

  FileRecord rec;
  struct TextMember {
    std::string_view name;
    std::string* field;
  };
  // "version" is type-checked like the other members, but its value is discarded.
  std::string ignored;
  for (const TextMember& m :
       {TextMember{"supervisor_id", &rec.supervisor_id},
        TextMember{"mac_address", &rec.mac_address}, TextMember{"env", &rec.env},
        TextMember{"version", &ignored}, TextMember{"deployment_key", &rec.deployment_key}}) {
    if (auto st = TakeText(doc, m.name, m.field); !st) return base::Fail(st.error());
  }
  // "last_write" is not used, but a value that is no 64-bit integer is a malformed file.
  if (auto it = doc.find("last_write"); it != doc.end() && !it->is_null()) {
    // Signed integers pass. Unsigned ones must fit in int64: 9223372036854775807 passes and
    // 9223372036854775808 fails, as do floats.
    bool ok = it->is_number_integer() &&
              (!it->is_number_unsigned() ||
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!ok) return base::Fail(TypeError("last_write", *it, "int64"));
  }
  if (auto it = doc.find("apps"); it != doc.end() && !it->is_null()) {
    // A null "apps" is treated like a missing one: nothing to decode, live applications stay.
    if (!it->is_object()) return base::Fail(TypeError("apps", *it, "object"));
    // Application records stay raw JSON here; apps::Convert turns them into applications later.
    for (auto& [name, record] : it->items()) rec.apps.emplace(name, std::move(record));
  }
  if (auto it = doc.find("skipped_versions"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(TypeError("skipped_versions", *it, "object"));
    // A present object, even an empty one, replaces the skipped list. An absent or null member
    // leaves the optional empty, so UnmarshalJSON keeps the in-memory list.
    auto& skipped = rec.skipped_versions.emplace();
    for (auto& [version, when] : it->items()) {
      if (when.is_null()) {
        // A null moment decodes as the zero time (0001-01-01T00:00:00Z): long expired.
        skipped[version] = *ParseRFC3339("0001-01-01T00:00:00Z");
        continue;
      }
      if (!when.is_string()) return base::Fail(TypeError("skipped_versions", when, "time"));
      auto t = ParseRFC3339(when.get_ref<const std::string&>());
      if (!t) return base::Fail(t.error());
      skipped[version] = *t;
    }
  }
  return rec;
}

// The text of `member` in an application record, or empty text.
std::string RecordText(const json& record, std::string_view member) {
  // A record that is not an object, or a member that is not a string, gives "".
  if (!record.is_object()) return "";
  auto it = record.find(member);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// The ("id", "secret_key") pair of an application record; nullopt when it has neither.
std::optional<std::pair<std::string, std::string>> RecordCredentials(const json& record) {
  // A record with only "id" still yields a pair, with an empty secret, so it compares unequal to
  // the full credentials.
  if (!record.is_object() || (!record.contains("id") && !record.contains("secret_key"))) {
    return std::nullopt;
  }
  return std::pair{RecordText(record, "id"), RecordText(record, "secret_key")};
}

}  // namespace

// Example: "/var/lib/t/state.json" is locked through "/var/lib/t/state.json.lock".
std::string LockPathFor(const std::string& state_path) { return state_path + ".lock"; }

base::Result<StateFileLock> StateFileLock::Acquire(const std::string& state_path) {
  const std::string path = LockPathFor(state_path);
  // The lock file is created with mode 0600 when missing and is not removed here.
  platform::ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), path);
  if (!fd.valid()) {
    base::Error cause = base::PathError("open", path, errno);
    return base::Fail(base::Wrapf(cause, "error while locking state file {}", path));
  }
  // flock blocks until other holders release the lock. A signal interruption is retried.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    base::Error cause = base::PathError("flock", path, errno);
    return base::Fail(base::Wrapf(cause, "error while locking state file {}", path));
  }
  // Release hands the descriptor over, so ScopedFd's destructor does not close it and drop the
  // lock.
  return StateFileLock(fd.Release());
}

// The moved-from lock holds -1, so its destructor closes nothing.
StateFileLock::StateFileLock(StateFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateFileLock::~StateFileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) platform::SafeClose(fd_);
}

InternalState::InternalState() : InternalState(Options{}) {}

InternalState::InternalState(Options options)
    : clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      app_kinds_(std::move(options.app_kinds)) {
  const char* env = std::getenv("TAVIK_ENV");
  // Starts from TAVIK_ENV with spaces and newlines removed. A loaded file's "env" replaces it.
  env_ = utils::RemoveSpacesAndNewlines(env != nullptr ? env : "");
}

base::Result<std::string> InternalState::MarshalJSON() const {
  ordered_json doc = ordered_json::object();
  doc["supervisor_id"] = supervisor_id_;
  // mac_address and deployment_key are omitted when empty. supervisor_id and env are written even
  // when empty.
  if (!mac_address_.empty()) doc["mac_address"] = mac_address_;
  doc["env"] = env_;
  ordered_json apps = ordered_json::object();
  for (const auto& [name, app] : apps_) {
    if (app == nullptr) {
      // A null application entry is kept as a null member.
      apps[name] = nullptr;
      continue;
    }
    auto record = app->MarshalJSON();
    if (!record) return base::Fail(record.error());
    apps[name] = std::move(*record);
  }
  doc["apps"] = std::move(apps);
  // Seconds since the epoch, by clock_.
  doc["last_write"] =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  doc["version"] = std::string(Version);
  if (!deployment_key_.empty()) doc["deployment_key"] = deployment_key_;
  if (!skipped_versions_.empty()) {
    ordered_json skipped = ordered_json::object();
    for (const auto& [version, when] : skipped_versions_) {
      // Each time is written with the local UTC offset in effect at that moment.
      skipped[version] = FormatRFC3339(when, LocalUTCOffset(when));
    }
    doc["skipped_versions"] = std::move(skipped);
  }
  try {
    // Texts that are not valid UTF-8 (an environment variable can be anything) are written with
    // U+FFFD in their place instead of failing the save.
    return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

base::Status InternalState::UnmarshalJSON(std::string_view data) {
  auto rec = DecodeFile(data);
  if (!rec) return base::Fail(rec.error());
  supervisor_id_ = std::move(rec->supervisor_id);
  mac_address_ = std::move(rec->mac_address);
  env_ = std::move(rec->env);
  deployment_key_ = std::move(rec->deployment_key);
  // The skipped list is replaced only when the file had the member.
  if (rec->skipped_versions) skipped_versions_ = std::move(*rec->skipped_versions);
  // The lock covers only the conversion into apps_; the scalar members above are assigned without
  // it.
  std::lock_guard lock(apps_mu_);
  return apps::Convert(apps_, rec->apps, app_kinds_);
}

InternalState::Shared InternalState::sharedInMemory() const {
  // The snapshot holds the deployment key, the environment and each application's ("id",
  // "secret_key") pair.
  Shared out{deployment_key_, env_, {}};
  for (const auto& [name, app] : apps_) {
    if (app == nullptr) continue;
    auto record = app->MarshalJSON();
    // Applications that fail to marshal are left out of the snapshot.
    if (!record) continue;
    if (auto creds = RecordCredentials(json(*record))) out.credentials.emplace(name, *creds);
  }
  return out;
}

void InternalState::mergeSaved(const std::string& path) {
  // A missing file has nothing to merge.
  if (NotExist(path)) return;
  auto data = utils::ReadFromFile(path);
  if (!data) {
    log.Warning("Could not read {} before saving, keeping this state's members: {}", path,
                data.error());
    return;
  }
  auto rec = DecodeFile(*data);
  if (!rec) {
    // Nothing of a broken file can be taken over; it becomes the backup.
    return;
  }
  Shared file{rec->deployment_key, rec->env, {}};
  for (const auto& [name, record] : rec->apps) {
    if (auto creds = RecordCredentials(record)) file.credentials.emplace(name, *creds);
  }
  // A file this state never saw (it did not exist at the load, or could not be read) was written
  // by someone else since: all of its shared members are newer.
  const Shared base = seen_.value_or(Shared{deployment_key_, env_, {}});
  // If the file is unchanged since it was last read or written, the in-memory members win
  // entirely.
  if (seen_ && file == base) return;

  // Three-way rule. Example: base "A", memory "B". A file with "A" keeps "B", while a file with
  // "C" has changed since, so "C" replaces "B".
  if (file.deployment_key != base.deployment_key || !seen_) {
    if (deployment_key_ != file.deployment_key) {
      log.Info("Taking the deployment key saved by another writer");
      deployment_key_ = file.deployment_key;
    }
  }
  if (file.env != base.env || !seen_) {
    if (env_ != file.env) {
      log.Info("Taking the environment '{}' saved by another writer", file.env);
      env_ = file.env;
    }
  }
  for (const auto& [name, creds] : file.credentials) {
    auto was = base.credentials.find(name);
    // Credentials unchanged since the last load or save are left as they are in memory.
    if (seen_ && was != base.credentials.end() && was->second == creds) continue;
    auto live = GetAppByName(name);
    if (live != nullptr) {
      auto record = live->MarshalJSON();
      // The live application already holds these credentials, so nothing is logged or changed.
      if (record && RecordCredentials(json(*record)) == creds) continue;
      log.Info("Taking the credentials of '{}' saved by another writer", name);
      // The live application receives only the "id" and "secret_key" members.
      if (auto st = live->UnmarshalJSON(json{{"id", creds.first}, {"secret_key", creds.second}});
          !st) {
        log.Warning("Could not take the credentials of '{}': {}", name, st.error());
      }
      continue;
    }
    if (seen_ && was != base.credentials.end()) {
      // This state removed the application since (it was uninstalled): it stays removed.
      log.Warning(
          "Not keeping the credentials of '{}' saved by another writer: the application "
          "was removed",
          name);
      continue;
    }
    log.Info("Taking the application '{}' saved by another writer", name);
    apps::RawApps one;
    // at() finds the name, because file.credentials was built from rec->apps.
    one.emplace(name, rec->apps.at(name));
    // The lock is held only for this one conversion.
    std::lock_guard lock(apps_mu_);
    if (auto st = apps::Convert(apps_, one, app_kinds_); !st) {
      log.Warning("Could not take the application '{}': {}", name, st.error());
    }
  }
}

base::Status InternalState::Load(const std::string& path) {
  // A missing file is success; the state keeps its defaults, and seen_ is left as before.
  if (NotExist(path)) return {};
  auto data = utils::ReadFromFile(path);
  if (!data) {
    return base::Fail(base::Wrap("error while reading state db file", data.error()));
  }
  // Only the masked text goes to the log and into the error.
  std::string masked = utils::MaskSensitive(*data);
  log.Info("Read state data from disk '{}': {}", path, masked);
  if (auto st = UnmarshalJSON(*data); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "error while unmarshalling data '{}' from disk. Error", masked));
  }
  // seen_ is set only after a successful decode.
  seen_ = sharedInMemory();
  return {};
}

LoadResult LoadFromDisk(std::shared_ptr<InternalState> state, const std::string& path,
                        InternalState::Options options) {
  // A new state is created when none is passed. The state is returned with the load status even on
  // failure, so the caller keeps it.
  if (state == nullptr) state = std::make_shared<InternalState>(std::move(options));
  base::Status status = state->Load(path);
  return LoadResult{std::move(state), std::move(status)};
}

base::Status InternalState::Persist(const std::string& path, const std::string& backup_path) {
  // No lock is taken when there is nothing to save.
  if (!persist_required_) {
    log.Info("No need to save state.");
    return {};
  }
  auto lock = StateFileLock::Acquire(path);
  // A kNotFound lock error lets the save go on without the lock. Any other lock error clears
  // persist_required_, so later calls report no need to save until something changes again.
  if (!lock && !lock.error().Is(base::kNotFound)) {
    // A missing directory holds no state file to share: the write below reports it.
    persist_required_ = false;
    return base::Fail(lock.error());
  }
  return persistLocked(path, backup_path);
}

base::Status InternalState::Update(const std::string& path, const std::string& backup_path,
                                   const std::function<base::Status(InternalState&)>& change) {
  auto lock = StateFileLock::Acquire(path);
  if (!lock) return base::Fail(lock.error());
  // A failed reload does not stop the update; the change is applied to the state already in
  // memory.
  if (auto st = Reload(path); !st) {
    // As at start-up: a file that cannot be decoded is saved over and kept as the backup.
    log.Warning("Changing the state as loaded before: {}", st.error());
  }
  // A failing change returns without saving and leaves persist_required_ as it was.
  if (auto st = change(*this); !st) return st;
  // Set after the change, so the save happens even when the change itself set nothing.
  persist_required_ = true;
  return persistLocked(path, backup_path);
}

base::Status InternalState::persistLocked(const std::string& path, const std::string& backup_path) {
  if (!persist_required_) {
    log.Info("No need to save state.");
    return {};
  }
  log.Info("Saving state to disk because applications changed.");
  // Cleared before the merge and the write, so a failure below does not leave it set.
  persist_required_ = false;
  // The merge runs before marshalling so that the written file carries other writers' newer
  // members.
  mergeSaved(path);

  auto data = MarshalJSON();
  if (!data) {
    return base::Fail(base::Wrap("error while marshaling state data to json", data.error()));
  }

  // A file that does not exist yet is created directly, without a backup copy.
  if (NotExist(path)) {
    log.Info("Couldn't find file {}, will create it.", path);
    if (auto st = utils::AtomicWriteToFile(*data, path); !st) {
      return base::Fail(base::Wrapf(st.error(), "error while creating file {}", path));
    }
    seen_ = sharedInMemory();
    log.Info("Created and saved state data to disk.");
    return {};
  }

  log.Info("Found file to save state data to, backing up before overwriting it.");
  // A failed backup is only logged; the save goes on.
  if (auto st = utils::CopyFile(path, backup_path); !st) {
    log.Warning("Failed to create backup (non-fatal, continuing with save): {}", st.error());
  } else {
    log.Info("Back up successful.");
  }
  log.Info("Writing new state data to {}", path);
  if (auto st = utils::AtomicWriteToFile(*data, path); !st) {
    return base::Fail(base::Wrapf(st.error(), "error while overwriting file {}", path));
  }
  // seen_ is refreshed only after the write succeeded.
  seen_ = sharedInMemory();
  log.Info("State data saved successfully.");
  return {};
}

base::Status InternalState::Reload(const std::string& path) {
  log.Info("Reloading internal state from disk.");
  if (auto st = Load(path); !st) {
    return base::Fail(base::Wrap("could not load internal state from disk", st.error()));
  }
  return {};
}

bool InternalState::IsSkippedVersion(const std::string& version) {
  auto it = skipped_versions_.find(version);
  if (it == skipped_versions_.end()) {
    log.Info("Version '{}' is not skipped", version);
    return false;
  }
  // Example: skipped 23 hours ago gives true. Skipped 25 hours ago erases the entry, sets
  // persist_required_ and gives false. Exactly 24 hours still counts as skipped.
  base::Duration elapsed = Elapsed(it->second, clock_.Now());
  if (elapsed <= kSkipDuration) {
    log.Info("Version '{}' is skipped (skipped {} ago)", version, base::FormatDuration(elapsed));
    return true;
  }
  log.Info("Version '{}' was skipped {} ago, auto-clearing (expired)", version,
           base::FormatDuration(elapsed));
  skipped_versions_.erase(it);
  persist_required_ = true;
  return false;
}

void InternalState::SkipVersion(const std::string& version) {
  log.Info("Skipping version '{}'", version);
  // Skipping a version again restarts its 24 hours.
  skipped_versions_[version] = StoredTime::FromSysTime(clock_.Now());
  persist_required_ = true;
}

std::map<std::string, std::string> InternalState::InstalledApps() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, app] : apps_) {
    // Null entries are left out.
    if (app != nullptr) out.emplace(name, app->GetVersion());
  }
  return out;
}

std::shared_ptr<apps::App> InternalState::GetAppByName(std::string_view name) const {
  auto it = apps_.find(name);
  return it != apps_.end() ? it->second : nullptr;
}

void InternalState::AddApp(std::shared_ptr<apps::App> app) {
  if (app == nullptr) return;
  std::string name = app->GetName();
  std::lock_guard lock(apps_mu_);
  // An application with the same name is replaced.
  apps_.insert_or_assign(std::move(name), std::move(app));
}

void InternalState::RemoveApp(std::string_view name) {
  std::lock_guard lock(apps_mu_);
  if (auto it = apps_.find(name); it != apps_.end()) apps_.erase(it);
}

apps::AppMap InternalState::Apps() const {
  std::lock_guard lock(apps_mu_);
  // Returns a copy of the map; the copy's shared pointers point to the same applications.
  return apps_;
}

}  // namespace tavik::state
