#include "devbackend/fault_table.h"

namespace tavik::devbackend {

nlohmann::json Fault::ToJSON() const {
  return {{"endpoint", endpoint},
          {"status", status},
          {"remaining", remaining ? nlohmann::json(*remaining) : nlohmann::json(nullptr)},
          {"body", body},
          {"hold_ms", hold_ms},
          {"handle", handle}};
}

void FaultTable::Set(Fault f) {
  std::lock_guard lock(mu_);
  std::string key = f.endpoint;
  faults_[key] = std::move(f);
}

void FaultTable::Clear(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  if (endpoint.empty()) {
    faults_.clear();
  } else {
    faults_.erase(endpoint);
  }
}

std::optional<Fault> FaultTable::Take(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(endpoint);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  if (it->second.remaining && --*it->second.remaining <= 0) faults_.erase(it);
  return f;
}

std::vector<Fault> FaultTable::List() const {
  std::lock_guard lock(mu_);
  std::vector<Fault> out;
  for (const auto& [name, f] : faults_) out.push_back(f);
  return out;
}

}  // namespace tavik::devbackend
