// What the development backend remembers between requests: registered supervisors, agents with
// their issued keys, and associations. Everything lives in memory and ends with the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::devbackend {

// Thread-safe; every operation is atomic.
class Registry {
 public:
  // Registers a supervisor under `mac` and returns its record ({"id", "mac_address", "version",
  // "status", "pinned_version", "created", "modified"}); nullopt when `mac` is registered already.
  // IDs count from 1.
  [[nodiscard]] std::optional<nlohmann::json> RegisterSupervisor(const std::string& mac,
                                                                 const std::string& version,
                                                                 const std::string& now);
  // Records a status report; false when `id` (decimal text) names no registered supervisor.
  [[nodiscard]] bool UpdateStatus(const std::string& id, const std::string& status,
                                  const std::string& version, const std::string& now);
  [[nodiscard]] bool HasSupervisor(const std::string& id) const;

  // Creates an agent with the next ID (counting from 1001) for an enrolment and returns the ID.
  [[nodiscard]] std::int64_t Enrol(const std::string& deployment_key, const std::string& name);
  // Issues a new secret key (32 lowercase hexadecimal characters) for the agent, creating the
  // agent when the ID is new. Earlier keys stay valid until withdrawn.
  [[nodiscard]] std::string IssueKey(std::int64_t agent_id);
  // Withdraws a key; false when it is not a valid key.
  [[nodiscard]] bool WithdrawKey(const std::string& key);

  enum class AssociateResult { kOK, kUnknownSupervisor, kUnknownKey };
  // Ties the agent owning `key` to the supervisor `id`.
  [[nodiscard]] AssociateResult Associate(const std::string& id, const std::string& key,
                                          const std::string& now);

  // {"supervisors": [...], "agents": [{"agent_id", "name", "deployment_key", "keys": [...]}],
  //  "associations": [{"supervisor_id", "agent_id", "key", "time"}]}.
  [[nodiscard]] nlohmann::json ToJSON() const;
  // Forgets everything; IDs start over.
  void Reset();

 private:
  struct Agent {
    std::int64_t id = 0;
    std::string name;
    std::string deployment_key;
    std::vector<std::string> keys;
  };

  // The supervisor with the decimal ID `id`, or null.
  nlohmann::json* FindSupervisorLocked(const std::string& id);

  mutable std::mutex mu_;
  std::map<std::int64_t, nlohmann::json> supervisors_;
  std::map<std::string, std::int64_t> id_by_mac_;
  std::map<std::int64_t, Agent> agents_;
  std::map<std::string, std::int64_t> agent_by_key_;
  std::vector<nlohmann::json> associations_;
  std::int64_t next_supervisor_id_ = 1;
  std::int64_t next_agent_id_ = 1001;
};

// Parses a decimal ID without sign or spaces; nullopt for anything else or an overflow.
[[nodiscard]] std::optional<std::int64_t> ParseID(const std::string& text);

}  // namespace tavik::devbackend
