/*
 * Writes and reads crash-loop incident records as JSON files in one folder. WriteIncident names
 * each file after the incident's UTC time in a compact form plus a three-digit counter, so sorting
 * the names orders the records by time. After each write it removes the oldest records beyond
 * kIncidentsKept. LatestIncident reads back the last name in that order and does not fail: a read,
 * parse or type failure comes back as an Incident with only its file and error set.
 */
#include "status/incidents.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "utils/files.h"

namespace tavik::status {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "crash-loop-";
constexpr std::string_view kSuffix = ".json";

// The records in `dir`, oldest first (their names sort by time).
std::vector<std::string> RecordNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that is missing or cannot be listed ends the loop quietly, leaving no names or only
  // those read before the error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) names.push_back(std::move(name));
  }
  // Plain string order is time order because CompactTime has a fixed width (four-digit year,
  // millisecond fraction) and the counter is zero-padded, e.g.
  // crash-loop-20240501T102030.123Z-000.json sorts before the same name ending -001.json.
  std::sort(names.begin(), names.end());
  return names;
}

// "20240501T102030.123Z" from FormatTime's "2024-05-01T10:20:30.123Z".
std::string CompactTime(base::SysTime t) {
  std::string s = FormatTime(t);
  std::erase(s, '-');
  std::erase(s, ':');
  return s;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Incident& incident) {
  nlohmann::ordered_json j;
  j["kind"] = incident.kind;
  j["time"] = FormatTime(incident.time);
  j["agent_version"] = incident.agent_version;
  j["supervisor_version"] = incident.supervisor_version;
  j["crash_window_seconds"] = incident.crash_window_seconds;
  j["crashes"] = nlohmann::ordered_json::array();
  for (const auto& c : incident.crashes) j["crashes"].push_back(ToJSON(c));
  j["environment_names"] = incident.environment;
  return j;
}

base::Result<std::string> WriteIncident(const std::string& dir, const Incident& incident) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The permissions are set even when the folder already existed, so an existing folder is also
  // narrowed to owner-only access.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) {
    return base::Fail(base::Errorf("error creating incidents folder {}: {}", dir, ec.message()));
  }
  std::string stem = fmt::format("{}{}", kPrefix, CompactTime(incident.time));
  std::string path;
  // Tries -000, -001 and so on until a name that does not exist, so two incidents in the same
  // millisecond get separate files instead of one replacing the other.
  for (int n = 0;; ++n) {
    path = (fs::path(dir) / fmt::format("{}-{:03d}{}", stem, n, kSuffix)).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) break;
  }
  // The replace handler turns invalid UTF-8 inside a string into the replacement character instead
  // of letting dump throw.
  std::string text = ToJSON(incident).dump(2, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  if (auto st = utils::AtomicWriteToFile(text, path); !st) return base::Fail(st.error());

  auto names = RecordNames(dir);
  // With 12 names after the write, i runs over 0 and 1, which removes the two oldest and keeps
  // ten; a removal error is ignored and does not fail the call.
  for (std::size_t i = 0; i + kIncidentsKept < names.size(); ++i) {
    fs::remove(fs::path(dir) / names[i], ec);
  }
  return path;
}

std::optional<Incident> LatestIncident(const std::string& dir) {
  auto names = RecordNames(dir);
  if (names.empty()) return std::nullopt;
  std::string path = (fs::path(dir) / names.back()).string();
  auto unreadable = [&](std::string why) {
    Incident incident;
    incident.file = path;
    incident.error = std::move(why);
    return incident;
  };
  auto text = utils::ReadFromFile(path);
  if (!text) return unreadable(text.error().Message());
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
  // so takes the "not a JSON object" path.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return unreadable("not a JSON object");
  Incident incident;
  incident.file = path;
  // A time that is absent stays at zero; one that is there must be read.
  auto time = [](const nlohmann::json& o) -> base::Result<base::SysTime> {
    std::string s = o.value("time", "");
    if (s.empty()) return base::SysTime{};
    return ParseTime(s);
  };
  try {
    // value() throws type_error when the member exists with another type; the catch below turns
    // that into the record's error.
    incident.kind = j.value("kind", "");
    auto t = time(j);
    if (!t) return unreadable(fmt::format("time: {}", t.error()));
    incident.time = *t;
    incident.agent_version = j.value("agent_version", "");
    incident.supervisor_version = j.value("supervisor_version", "");
    incident.crash_window_seconds = j.value("crash_window_seconds", int64_t{0});
    for (const auto& c : j.value("crashes", nlohmann::json::array())) {
      ExitInfo e;
      auto ct = time(c);
      if (!ct) return unreadable(fmt::format("crash time: {}", ct.error()));
      e.time = *ct;
      // With the defaults -1 and 0, Describe reads "unknown" for a crash entry that records
      // neither an exit code nor a signal.
      e.exit_code = c.value("exit_code", -1);
      e.signal = c.value("signal", 0);
      incident.crashes.push_back(e);
    }
    incident.environment =
        j.value("environment_names", std::vector<std::string>{});
  } catch (const nlohmann::json::exception& e) {
    return unreadable(e.what());
  }
  return incident;
}

}  // namespace tavik::status
