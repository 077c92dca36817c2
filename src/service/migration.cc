/*
 * Moves a first-generation installation into the current home. checkCredentials reads the old
 * configuration file, decodes it with DecodeAgentV1Config, writes its values into the state and
 * saves it, copies the Quarel database through copyQuarelDB, and only then deletes the
 * configuration file. Because the deletion comes last, any earlier failure returns with the file
 * still in place, so the migration can run again.
 */
#include "service/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "apps/agent/agent.h"
#include "platform/scoped_fd.h"
#include "service/service_log.h"
#include "settings/home_layout.h"
#include "utils/files.h"

namespace tavik::service {

namespace {

using base::Fail;
using base::Wrap;

base::Result<settings::HomeLayout> Home(const std::string& home) {
  // An empty home fails here, so copyQuarelDB never builds a target path from an unset home.
  if (home.empty()) return Fail(base::Errorf("the supervisor home is not set"));
  return settings::HomeLayout(home);
}

// The parser's own messages quote the text they stopped at, which may be the secret key; these
// errors name only what is wrong.
base::Result<AgentV1Config> DecodeAgentV1Config(const std::string& data) {
  // Exceptions are off: malformed input gives a discarded value instead of throwing, and the next
  // line checks for it.
  auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(base::Errorf("the file is not valid JSON"));
  AgentV1Config config;
  // A document that is just JSON null gives an empty record. checkCredentials then saves the state
  // unchanged and still deletes the file.
  if (doc.is_null()) return config;
  if (!doc.is_object()) return Fail(base::Errorf("the file does not hold a JSON object"));
  // A missing or null member is skipped and leaves its field empty. A value that is not a string,
  // as in {"TAVIK_ENV": 3}, fails the whole decode.
  for (auto [member, field] :
       {std::pair{"AGENT_SECRET_KEY", &config.SecretKey}, std::pair{"TAVIK_ENV", &config.Env}}) {
    auto it = doc.find(member);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(base::Errorf("member \"{}\" is not a text", member));
    *field = it->get<std::string>();
  }
  return config;
}

}  // namespace

base::Status copyQuarelDB(const std::string& source, const std::string& home) {
  auto& log = ServiceLog();
  log.Info("Checking for v1 quarel db at {}", source);
  struct stat st {};
  // A source that is absent or cannot be examined is no error: it is logged at INFO, and the
  // migration goes on without the database.
  if (::stat(source.c_str(), &st) != 0) {
    log.Info("Could not copy v1 quarel db to the new location, error: {}",
             base::PathError("stat", source, errno));
    return {};
  }
  auto layout = Home(home);
  if (!layout) return Fail(Wrap("error copying v1 quarel db", layout.error()));
  std::string target = layout->QuarelDB();

  // Copied in pieces: the database may be far larger than what should be held in memory.
  platform::ScopedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC), source);
  if (!in.valid()) {
    return Fail(Wrap("error reading v1 quarel db", base::PathError("open", source, errno)));
  }
  platform::ScopedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                         target);
  if (!out.valid()) {
    return Fail(Wrap("error copying v1 quarel db", base::PathError("open", target, errno)));
  }
  // A 64 KiB buffer, reused on every read.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried, so that it does not count as a failure that
    // deletes the target.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      // A partial copy would pass for the database.
      ::unlink(target.c_str());
      return Fail(Wrap("error reading v1 quarel db", base::PathError("read", source, err)));
    }
    if (n == 0) break;
    if (auto w = platform::WriteAll(out.get(), buf.data(), static_cast<size_t>(n), target); !w) {
      ::unlink(target.c_str());
      return Fail(Wrap("error copying v1 quarel db", w.error()));
    }
  }
  // Write errors can first show up at close. On failure the target is removed, like any partial
  // copy.
  if (int err = out.Close(); err != 0) {
    ::unlink(target.c_str());
    return Fail(Wrap("error copying v1 quarel db", base::PathError("close", target, err)));
  }
  log.Info("Successfully copied v1 quarel db to the new location");
  return {};
}

base::Status checkCredentials(state::InternalState& state, const runtime::Context& context,
                              const std::string& v1_dir) {
  auto& log = ServiceLog();
  const std::string config_path = (std::filesystem::path(v1_dir) / kV1ConfigFileName).string();
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log.Info("No v1 config file found");
      return {};
    }
    return Fail(Wrap("error checking v1 config file", base::PathError("stat", config_path, errno)));
  }
  auto data = utils::ReadFromFile(config_path);
  if (!data) return Fail(Wrap("error reading v1 config file", data.error()));
  auto config = DecodeAgentV1Config(*data);
  if (!config) return Fail(Wrap("error parsing v1 config file", config.error()));

  // Empty values leave the environment and the agents untouched.
  if (!config->Env.empty()) state.SetEnv(config->Env);
  if (!config->SecretKey.empty()) {
    state.AddApp(apps::agent::NewApp("", "unknown", config->SecretKey, "", state.Env(), nullptr,
                                     context));
  }
  // Forces the save even when nothing changed, so the state file exists before the configuration
  // file goes.
  state.SetPersistRequired(true);
  base::Status saved = state.Persist(context.home.StateFile(), context.home.StateBackup());
  if (!saved) return Fail(Wrap("failed to save state", saved.error()));

  // A failed database copy is only logged, so the configuration file is still deleted.
  if (auto s = copyQuarelDB((std::filesystem::path(v1_dir) / kQuarelDBName).string(),
                            context.home.Root());
      !s) {
    log.Error("failed to copy v1 quarel db: {}", s.error());
  }
  // This is the last step: every earlier failure has already returned and left the file for
  // another attempt.
  if (::unlink(config_path.c_str()) != 0) {
    return Fail(
        Wrap("error removing v1 config file", base::PathError("remove", config_path, errno)));
  }
  return {};
}

}  // namespace tavik::service
