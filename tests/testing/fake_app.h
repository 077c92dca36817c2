// A small application kind for tests of the state store: a stored record with texts, a number
// and a map, plus live fields that are never stored. Header-only; link tavik_apps to use it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/app.h"
#include "apps/convert.h"
#include "apps/state/state.h"

namespace tavik::testing {

class FakeApp : public apps::App {
 public:
  explicit FakeApp(std::string name = "fake") : name_(std::move(name)) {}

  // Stored record.
  std::string version;
  std::string secret_key;
  int64_t last_update_ts = 0;
  std::map<std::string, std::string> env_vars;

  // Live fields.
  apps::state::State state = apps::state::State::kIdle;
  int starts = 0;
  std::shared_ptr<base::SignalQueue> channel;

  void ForceUpdate() override {
    if (channel) channel->TrySend();
  }
  nlohmann::json ForgeConfigRequest() override {
    return {{"current_version", version}, {"status", state}};
  }
  std::string GetName() const override { return name_; }
  std::string GetVersion() const override { return version; }
  base::Status Install(std::stop_token, const api::options::Supervisor&) override { return {}; }
  base::Status PerformAction(std::stop_token, const api::options::Supervisor&) override {
    return {};
  }
  void SetForceUpdateChan(std::shared_ptr<base::SignalQueue> ch) override { channel = ch; }
  base::Status Start(std::stop_token) override {
    ++starts;
    state = apps::state::State::kRunning;
    return {};
  }
  void Stop(std::stop_token, bool) override { state = apps::state::State::kStopped; }
  base::Status Uninstall(std::stop_token) override { return {}; }
  void Update(const api::res::AppConfig&, std::string_view) override {}

  base::Result<nlohmann::ordered_json> MarshalJSON() const override {
    nlohmann::ordered_json j = {{"name", name_},
                                {"version", version},
                                {"last_update_ts", last_update_ts},
                                {"secret_key", secret_key}};
    if (!env_vars.empty()) j["env_vars"] = env_vars;
    return j;
  }

  base::Status UnmarshalJSON(const nlohmann::json& record) override {
    if (!record.is_object()) return base::Fail(base::Error("json: record is not an object"));
    FakeApp next = *this;  // decoded onto a copy so that a failure changes nothing
    auto text = [&](const char* member, std::string* field) -> base::Status {
      auto it = record.find(member);
      if (it == record.end() || it->is_null()) return {};
      if (!it->is_string()) {
        return base::Fail(base::Errorf("json: cannot unmarshal {} into member \"{}\" of type string",
                                       it->type_name(), member));
      }
      *field = it->get<std::string>();
      return {};
    };
    if (auto st = text("version", &next.version); !st) return st;
    if (auto st = text("secret_key", &next.secret_key); !st) return st;
    if (auto it = record.find("last_update_ts"); it != record.end() && !it->is_null()) {
      if (!it->is_number_integer()) {
        return base::Fail(base::Errorf(
            "json: cannot unmarshal {} into member \"last_update_ts\" of type int64",
            it->type_name()));
      }
      next.last_update_ts = it->get<int64_t>();
    }
    if (auto it = record.find("env_vars"); it != record.end() && it->is_object()) {
      for (auto& [k, v] : it->items()) {
        if (v.is_string()) next.env_vars[k] = v.get<std::string>();
      }
    }
    version = std::move(next.version);
    secret_key = std::move(next.secret_key);
    last_update_ts = next.last_update_ts;
    env_vars = std::move(next.env_vars);
    return {};
  }

 private:
  std::string name_;
};

// Kinds table that knows the fake kind under `name`.
inline apps::AppKinds FakeAppKinds(const std::string& name = "fake") {
  return {{name, [name] { return std::make_shared<FakeApp>(name); }}};
}

}  // namespace tavik::testing
