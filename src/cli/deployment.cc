/*
 * Enrols this host with a deployment key. The key is stored in the state and its first character
 * picks the environment. A JSON body with the key and a cleaned host name is POSTed to the deploy
 * endpoint, and the returned agent ID is handed to AssociateAgentToSupervisor. The environment
 * must be set before the request, because deployAgent sends to state.Env().
 */
#include "cli/deployment.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/endpoints.h"
#include "api/send_request.h"
#include "cli/cli_log.h"
#include "cli/credentials.h"
#include "utils/masking.h"

namespace tavik::cli {

namespace {

using base::Fail;
using base::Wrap;

// An empty key maps to '\0' and so falls to the default branch and is refused. 'P' succeeds
// without touching the environment, so the state's current one stays.
base::Status setEnvFromDeploymentKey(const std::string& key, state::InternalState& state) {
  switch (key.empty() ? '\0' : key.front()) {
    case 'D':
      state.SetEnv("DEV");
      return {};
    case 'P':
      return {};
    default:
      return Fail(base::Errorf("invalid key: {}", utils::MaskKeepLast5(key)));
  }
}

base::Result<std::string> OSHostName() {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the last byte
  // stays NUL even when the name is truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return Fail(base::ErrnoError("gethostname", errno));
  }
  return std::string(buf);
}

// The host name with its quotes replaced, so that the backend's record of the name stays plain.
base::Result<std::string> getHostName(const Deps& deps) {
  // A set deps.hostname replaces the operating system lookup.
  auto name = deps.hostname ? deps.hostname() : OSHostName();
  if (!name) return Fail(Wrap("failed to get hostname", name.error()));
  std::string out = std::move(*name);
  std::replace(out.begin(), out.end(), '"', '_');
  std::replace(out.begin(), out.end(), '\'', '_');
  return out;
}

base::Result<std::string> forgeBody(const std::string& key, const Deps& deps) {
  auto host = getHostName(deps);
  if (!host) return Fail(Wrap("failed to get hostname", host.error()));
  // ordered_json keeps insertion order, so the compact dump reads {"deployment_key":…,"name":…}.
  nlohmann::ordered_json body = {{"deployment_key", key}, {"name", *host}};
  // A host name that is not valid UTF-8 is sent with replacement characters instead of failing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The agent ID as decimal text without fraction digits or exponent.
base::Result<std::string> AgentIDText(const nlohmann::json& answer) {
  auto it = answer.find("agent_id");
  if (it == answer.end() || it->is_null()) {
    return Fail(base::Errorf("\"agent_id\" is missing"));
  }
  // The unsigned case is tested first because is_number_integer is also true for unsigned values.
  // This keeps IDs above the int64 range exact. Examples: 42 gives "42", and 1e3 gives "1000"
  // through {:.0f}; NaN, infinity and strings fail.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (std::isfinite(v)) return fmt::format("{:.0f}", v);
  }
  return Fail(base::Errorf("\"agent_id\" is not a number"));
}

base::Result<std::string> deployAgent(const std::string& body, const std::string& env,
                                      const Deps& deps) {
  auto resp = api::SendRequest(deps.context.http, {}, env, "POST", api::kDeployPath, body, {});
  if (!resp) return Fail(Wrap("failed to send request", resp.error()));
  // Only 201 counts as success; a 200 is reported as a failure with the response's status text.
  if (resp->status_code != 201) {
    return Fail(base::Errorf("failed to set deployment key: {}", resp->status));
  }
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // takes the error below.
  auto answer = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) {
    return Fail(
        Wrap("failed to unmarshal response body", base::Errorf("the answer is not a JSON object")));
  }
  auto id = AgentIDText(answer);
  if (!id) return Fail(Wrap("failed to unmarshal response body", id.error()));
  std::string name;
  // "name" is optional: when it is absent or null the log shows an empty name, but any other
  // non-string value fails.
  if (auto it = answer.find("name"); it != answer.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(
          Wrap("failed to unmarshal response body", base::Errorf("\"name\" is not a text")));
    }
    name = it->get<std::string>();
  }
  CliLog().Info("Agent '{}' with ID '{}' deployed", name, *id);
  return *id;
}

}  // namespace

base::Status setDeploymentKey(state::InternalState& state, const std::string& key,
                              const Deps& deps) {
  // An empty key returns success with no state change and no request.
  if (key.empty()) return {};
  CliLog().Info("Setting deployment key: {}", utils::MaskKeepLast5(key));
  state.SetDeploymentKey(key);
  // This runs before forgeBody and deployAgent, which reads the environment it chooses from
  // state.Env().
  if (auto s = setEnvFromDeploymentKey(key, state); !s) {
    return Fail(Wrap("failed to set environment", s.error()));
  }
  auto body = forgeBody(key, deps);
  if (!body) return Fail(Wrap("failed to marshal body", body.error()));
  auto id = deployAgent(*body, state.Env(), deps);
  if (!id) return Fail(Wrap("failed to deploy agent", id.error()));
  // The key and its environment are saved with the agent's credentials, under the state lock.
  return AssociateAgentToSupervisor(state, *id, deps, [&](state::InternalState& st) {
    // The callback repeats both settings on the state AssociateAgentToSupervisor passes in. The
    // env result is dropped because the same key already passed this check above.
    st.SetDeploymentKey(key);
    (void)setEnvFromDeploymentKey(key, st);
  });
}

}  // namespace tavik::cli
