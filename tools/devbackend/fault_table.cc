/*
 * Maps the fault-kind words to FaultKind and back, turns a Fault into JSON, and keeps the fault
 * table: one fault per endpoint name, under one mutex. The admin API calls Set, Clear and List,
 * while request handling calls Take, which counts a limited fault down and drops it once spent.
 */
#include "devbackend/fault_table.h"

#include <utility>

namespace tavik::devbackend {

namespace {

// ParseFaultKind and FaultKindName both read this one table, so a new kind needs an entry here to
// be parsed or named.
constexpr std::pair<FaultKind, std::string_view> kKindNames[] = {
    {FaultKind::kStatus, "status"},     {FaultKind::kStall, "stall"},
    {FaultKind::kReset, "reset"},       {FaultKind::kTruncate, "truncate"},
    {FaultKind::kGarbage, "garbage"},   {FaultKind::kHuge, "huge"},
    {FaultKind::kEndless, "endless"},   {FaultKind::kClock, "clock"},
};

}  // namespace

std::optional<FaultKind> ParseFaultKind(std::string_view word) {
  for (const auto& [kind, name] : kKindNames) {
    if (name == word) return kind;
  }
  return std::nullopt;
}

std::string_view FaultKindName(FaultKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  // A kind missing from the table is named "status".
  return "status";
}

nlohmann::json Fault::ToJSON() const {
  return {{"endpoint", endpoint},
          {"kind", FaultKindName(kind)},
          {"status", status},
          {"remaining", remaining ? nlohmann::json(*remaining) : nlohmann::json(nullptr)},
          {"body", body},
          {"delay_ms", delay_ms},
          {"size", size ? nlohmann::json(*size) : nlohmann::json(nullptr)},
          {"offset_s", offset_s}};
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
  // With count 2, the first Take returns the fault and leaves 1; the second returns it and erases
  // it. The copy returned holds the count from before the decrement, and an unlimited fault is
  // never erased here.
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
