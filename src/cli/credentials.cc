/*
 * Sets the agent's identity and secret key at installation time and keeps the state file, the
 * credentials file and the backend in step. InitAgentCredentials first finds or creates the agent
 * record and gives it a key, from the AGENT_SECRET_KEY environment variable, the credentials file
 * or the backend, without touching the disk. AssociateAgentToSupervisor then reloads the state
 * under its lock, repeats the change on that fresh copy and writes the credentials file inside the
 * same update. It withdraws the key at the backend when that update fails, and afterwards asks a
 * running service to poll.
 */
#include "cli/credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "api/endpoints.h"
#include "api/send_request.h"
#include "cli/cli.h"
#include "cli/cli_log.h"
#include "cli/deps.h"
#include "platform/scoped_fd.h"
#include "settings/home_layout.h"
#include "utils/files.h"

namespace tavik::cli {

namespace {

using base::Fail;
using base::Wrap;

// The environment set when an ID starts with "d".
constexpr std::string_view kDevEnv = "DEV";

// The identifier as one path segment: every byte outside RFC 3986's unreserved characters is
// percent-encoded, so that an ID typed on the command line cannot reach another endpoint.
std::string EscapePathSegment(std::string_view s) {
  // Each escaped byte becomes two hex digits. For example, "a/b" becomes "a%2Fb", because '/' is
  // 0x2F: c >> 4 gives 2 and c & 0xF gives F.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Creates `path` and its missing parents with `mode` (before the umask).
base::Status MkdirAll(const std::filesystem::path& path, mode_t mode) {
  // The walk goes up to the first existing ancestor and creates the directories downward from
  // there. A path that exists but is not a directory fails with ENOTDIR, and EEXIST from mkdir is
  // accepted when another process makes the directory first.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(base::PathError("mkdir", path.string(), ENOTDIR));
  }
  // Stops at the root, whose parent is itself, and at a relative path with no parent part.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto s = MkdirAll(path.parent_path(), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(base::PathError("mkdir", path.string(), errno));
  }
  return {};
}

std::filesystem::path AgentFolder(const settings::HomeLayout& home) {
  return home.App(apps::agent::kName);
}

// A leading "d" selects the development backend.
std::string adjustEnvAndAgentID(state::InternalState& state, const std::string& agentID) {
  // "d123" sets the DEV environment and yields "123"; any other ID comes back unchanged, and the
  // environment is left alone.
  if (!agentID.starts_with('d')) return agentID;
  state.SetEnv(std::string(kDevEnv));
  return agentID.substr(1);
}

// The key stored for this agent in the credentials file ("<agent ID>:<key>"), or empty text.
std::string getSecretKeyFromFile(const apps::agent::Agent& agent, const Deps& deps) {
  auto& log = CliLog();
  auto content = utils::ReadFromFile(
      (AgentFolder(deps.context.home) / kCredentialsFileName).string());
  if (!content) {
    if (content.error().Is(base::kNotFound)) {
      log.Info("Secret key file does not exist");
    } else {
      log.Error("Error reading secret key file: {}", content.error());
    }
    return "";
  }
  if (content->empty()) {
    log.Error("Empty secret key file");
    return "";
  }
  auto colon = content->find(':');
  if (colon == std::string::npos || content->find(':', colon + 1) != std::string::npos) {
    log.Error("Invalid credentials format");
    return "";
  }
  if (content->substr(0, colon) != agent.GetID()) {
    log.Error("Agent ID in file does not match the current agent ID");
    return "";
  }
  return content->substr(colon + 1);
}

// Asks the backend to issue a key for the agent.
base::Result<std::string> generateSecretKey(const std::string& env, const std::string& agentID,
                                            const Deps& deps) {
  auto resp = api::SendRequest(deps.context.http, {}, env, "GET",
                               api::AgentKeyRequestPath(EscapePathSegment(agentID)), "", {});
  if (!resp) return Fail(Wrap("unable to execute HTTP request", resp.error()));
  // The key arrives as a JSON string.
  std::string key = resp->body;
  std::erase(key, '"');
  if (resp->status_code != 200 || key.empty()) {
    return Fail(base::Errorf("error while creating agent secret key: {}", key));
  }
  return key;
}

// Withdraws the key at the backend.
base::Status deleteSecretKey(const std::string& key, const std::string& env, const Deps& deps) {
  // The key to withdraw travels in the header, not in the path.
  auto resp = api::SendRequest(deps.context.http, {}, env, "DELETE", api::kAgentKeyPath, "",
                               {{std::string(api::kAgentKeyHeader), key}});
  if (!resp) return Fail(Wrap("error while sending request to url to api", resp.error()));
  if (resp->status_code != 200) {
    return Fail(base::Errorf("error while deleting agent secret key. Status Code: '{}'. Body '{}'",
                             resp->status_code, resp->body));
  }
  CliLog().Info("Secret key deleted successfully.");
  return {};
}

// Only logs, so that the caller returns the error that caused the withdrawal instead of this one.
void withdrawAfterFailure(const std::string& key, const std::string& env, const Deps& deps) {
  if (auto s = deleteSecretKey(key, env, deps); !s) {
    CliLog().Error("failed to delete secret key while updating internal state: {}", s.error());
  }
}

}  // namespace

// A new record is added to the state only after a key is obtained, so a failure leaves the state
// without it. An existing ID is kept even when `agentID` differs, but the backend is asked with
// the ID given on the command line.
base::Result<std::shared_ptr<apps::agent::Agent>> InitAgentCredentials(state::InternalState& state,
                                                                       const std::string& agentID,
                                                                       const Deps& deps) {
  auto& log = CliLog();
  const std::string id = adjustEnvAndAgentID(state, agentID);

  std::shared_ptr<apps::agent::Agent> agent;
  bool created = false;
  if (auto app = state.GetAppByName(apps::agent::kName)) {
    agent = std::dynamic_pointer_cast<apps::agent::Agent>(app);
    if (!agent) return Fail(base::Errorf("failed to cast app to agent"));
  } else {
    agent = apps::agent::NewApp("", "unknown", "", "", state.Env(), nullptr,
                                deps.context);
    created = true;
  }
  if (agent->GetID().empty()) agent->SetID(id);

  if (!agent->GetSecretKey().empty()) {
    log.Info("Secret key already set for agent ID: {}", id);
    return Fail(base::Errorf("secret key already set for agent ID: {}", id));
  }

  std::string key;
  // An empty variable counts as unset.
  if (const char* env_key = std::getenv(std::string(kSecretKeyEnvVar).c_str());
      env_key != nullptr && *env_key != '\0') {
    log.Info("Using secret key from AGENT_SECRET_KEY env var");
    key = env_key;
  } else {
    key = getSecretKeyFromFile(*agent, deps);
    if (key.empty()) {
      auto issued = generateSecretKey(state.Env(), id, deps);
      if (!issued) return Fail(Wrap("failed while ensuring secret key is set", issued.error()));
      key = std::move(*issued);
    }
  }
  agent->SetSecretKey(std::move(key));
  if (created) state.AddApp(agent);
  return agent;
}

base::Status WriteCredentialsToFile(const apps::agent::Agent& agent, const Deps& deps) {
  auto& log = CliLog();
  auto folder = AgentFolder(deps.context.home);
  if (auto s = MkdirAll(folder, 0755); !s) {
    log.Error("Error creating agent folder: {}", s.error());
    return s;
  }
  if (auto s = utils::WriteToFile(agent.GetSecretKey(), (folder / kCredentialsFileName).string());
      !s) {
    log.Error("Error writing secret key to file: {}", s.error());
    return s;
  }
  return {};
}

// An empty ID returns success without touching the backend, the state or any file.
base::Status AssociateAgentToSupervisor(state::InternalState& state, const std::string& agentID,
                                        const Deps& deps,
                                        const std::function<void(state::InternalState&)>& also) {
  auto& log = CliLog();
  if (agentID.empty()) {
    log.Info("Agent ID is empty. Skipping secret key generation.");
    return {};
  }
  log.Info("Initializing agent credentials");
  // The key is obtained on the state as loaded (the backend may take a while); the state file is
  // then reloaded, changed and saved under its lock, so that nothing a running service saved
  // meanwhile is lost, and nothing of ours is lost to its next save.
  auto agent = InitAgentCredentials(state, agentID, deps);
  if (!agent) return Fail(Wrap("initializing credentials", agent.error()));
  const std::string key = (*agent)->GetSecretKey();
  const std::string id = (*agent)->GetID();
  const std::string env = state.Env();

  const settings::HomeLayout& home = deps.context.home;
  // The change's own failures are returned as they are; anything else failed the save.
  std::optional<base::Error> refused;
  // Remembers the callback's own refusal, so that a failed Update can be told apart: the refusal
  // is returned as it is, and any other failure is reported as a failed save.
  auto refuse = [&refused](base::Error e) {
    refused = e;
    return base::Status(Fail(std::move(e)));
  };
  base::Status saved =
      state.Update(home.StateFile(), home.StateBackup(),
                   [&](state::InternalState& st) -> base::Status {
        if (also) also(st);
        (void)adjustEnvAndAgentID(st, agentID);
        auto current =
            std::dynamic_pointer_cast<apps::agent::Agent>(st.GetAppByName(apps::agent::kName));
        // Null means either no agent or an agent of another kind; only the first case adds the
        // in-memory record.
        if (current == nullptr) {
          if (st.GetAppByName(apps::agent::kName) != nullptr) {
            return refuse(
                Wrap("initializing credentials", base::Errorf("failed to cast app to agent")));
          }
          current = *agent;
          st.AddApp(current);
        }
        if (current->GetID().empty()) current->SetID(id);
        // A different key saved meanwhile by another run wins and this run is refused; the same
        // key is accepted again.
        if (!current->GetSecretKey().empty() && current->GetSecretKey() != key) {
          log.Info("Secret key already set for agent ID: {}", current->GetID());
          return refuse(
              Wrap("initializing credentials",
                   base::Errorf("secret key already set for agent ID: {}", current->GetID())));
        }
        current->SetSecretKey(key);
        // Written inside the update so that a failed write aborts the save.
        if (auto s = WriteCredentialsToFile(*current, deps); !s) {
          return refuse(Wrap("failed to write secret key to file", s.error()));
        }
        return {};
      });
  if (!saved) {
    // Runs on every failed update, including when the key came from the environment variable or
    // the credentials file.
    withdrawAfterFailure(key, env, deps);
    if (refused) return Fail(*refused);
    return Fail(Wrap("failed to persist state", saved.error()));
  }

  // Written only after the state is saved, so that the service's poll sees the new credentials.
  base::Status triggered = triggerForceUpdate(home.Root());
  if (!triggered) log.Warning("Failed to trigger force update (non-fatal): {}", triggered.error());

  log.Info("Secret key set successfully.");
  return {};
}

}  // namespace tavik::cli
