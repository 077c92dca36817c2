/*
 * Keeps the development backend's supervisors, agents, issued keys and associations in std::maps
 * guarded by one mutex, which every public method holds for its whole body. Supervisors are stored
 * as ready JSON records keyed by numeric ID, and id_by_mac_ refuses a second registration of a MAC
 * address. Each agent holds its list of keys while agent_by_key_ maps each key back to its owner;
 * IssueKey and WithdrawKey update both. Associate joins the two sides, and ToJSON snapshots all of
 * it.
 */
#include "devbackend/registry.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tavik::devbackend {
namespace {

std::string NewKey() {
  unsigned char bytes[16];
  // Sixteen random bytes become 32 lowercase hex digits. On failure the counter is zero-padded to
  // the same width, so the first fallback key is 31 zeros followed by 1.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // The key only has to be unique within this process; a counter-based fallback keeps it so.
    static std::uint64_t counter = 0;
    return fmt::format("{:032x}", ++counter);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::optional<std::int64_t> ParseID(const std::string& text) {
  // Anything longer than 18 characters is refused before parsing, so every accepted text fits in
  // int64 and from_chars cannot overflow. This also refuses 19-digit values that would fit.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts a leading '-', so negatives are refused here by hand. Trailing characters,
  // as in "12a", leave end short of the text's end and are refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-') {
    return std::nullopt;
  }
  return v;
}

std::optional<nlohmann::json> Registry::RegisterSupervisor(const std::string& mac,
                                                           const std::string& version,
                                                           const std::string& now) {
  std::lock_guard lock(mu_);
  // A repeated MAC returns before the counter moves, so a refused registration uses up no ID.
  if (id_by_mac_.contains(mac)) return std::nullopt;
  std::int64_t id = next_supervisor_id_++;
  nlohmann::json record = {{"id", id},
                           {"mac_address", mac},
                           {"version", version},
                           {"status", "registered"},
                           {"pinned_version", false},
                           {"created", now},
                           {"modified", now}};
  supervisors_[id] = record;
  id_by_mac_[mac] = id;
  return record;
}

// The caller must hold mu_, and the returned pointer is only used while that lock is held.
nlohmann::json* Registry::FindSupervisorLocked(const std::string& id) {
  auto parsed = ParseID(id);
  if (!parsed) return nullptr;
  auto it = supervisors_.find(*parsed);
  return it == supervisors_.end() ? nullptr : &it->second;
}

bool Registry::UpdateStatus(const std::string& id, const std::string& status,
                            const std::string& version, const std::string& now) {
  std::lock_guard lock(mu_);
  nlohmann::json* s = FindSupervisorLocked(id);
  if (s == nullptr) return false;
  (*s)["status"] = status;
  (*s)["version"] = version;
  (*s)["modified"] = now;
  return true;
}

bool Registry::HasSupervisor(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto parsed = ParseID(id);
  return parsed && supervisors_.contains(*parsed);
}

std::int64_t Registry::Enrol(const std::string& deployment_key, const std::string& name) {
  std::lock_guard lock(mu_);
  std::int64_t id = next_agent_id_++;
  // Each call makes a new agent, even when the deployment key and name repeat. Its key list stays
  // empty until IssueKey.
  agents_[id] = Agent{id, name, deployment_key, {}};
  return id;
}

std::string Registry::IssueKey(std::int64_t agent_id) {
  std::lock_guard lock(mu_);
  // operator[] creates a default Agent, whose id is 0, for an unknown ID, so the ID is set
  // explicitly. Such an agent keeps an empty name and deployment key.
  Agent& agent = agents_[agent_id];
  agent.id = agent_id;
  std::string key = NewKey();
  agent.keys.push_back(key);
  agent_by_key_[key] = agent_id;
  return key;
}

bool Registry::WithdrawKey(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = agent_by_key_.find(key);
  if (it == agent_by_key_.end()) return false;
  auto& keys = agents_[it->second].keys;
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  agent_by_key_.erase(it);
  return true;
}

Registry::AssociateResult Registry::Associate(const std::string& id, const std::string& key,
                                              const std::string& now) {
  std::lock_guard lock(mu_);
  nlohmann::json* s = FindSupervisorLocked(id);
  // The supervisor is checked first, so when both are unknown the result is kUnknownSupervisor.
  if (s == nullptr) return AssociateResult::kUnknownSupervisor;
  auto it = agent_by_key_.find(key);
  if (it == agent_by_key_.end()) return AssociateResult::kUnknownKey;
  (*s)["agent_id"] = it->second;
  associations_.push_back(
      {{"supervisor_id", (*s)["id"]}, {"agent_id", it->second}, {"key", key}, {"time", now}});
  return AssociateResult::kOK;
}

nlohmann::json Registry::ToJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json sups = nlohmann::json::array();
  // std::map iterates in ascending key order, so both arrays come out sorted by ID.
  for (const auto& [id, s] : supervisors_) sups.push_back(s);
  nlohmann::json agents = nlohmann::json::array();
  for (const auto& [id, a] : agents_) {
    agents.push_back({{"agent_id", a.id},
                      {"name", a.name},
                      {"deployment_key", a.deployment_key},
                      {"keys", a.keys}});
  }
  return {{"supervisors", std::move(sups)},
          {"agents", std::move(agents)},
          {"associations", associations_}};
}

void Registry::Reset() {
  std::lock_guard lock(mu_);
  supervisors_.clear();
  id_by_mac_.clear();
  agents_.clear();
  agent_by_key_.clear();
  associations_.clear();
  next_supervisor_id_ = 1;
  next_agent_id_ = 1001;
}

}  // namespace tavik::devbackend
