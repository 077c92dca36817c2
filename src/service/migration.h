// Carrying a first-generation installation ("/Library/TavikAgent") over at service installation:
// its agent secret key and environment go into the state, its Quarel database is copied into the
// home directory, and its configuration file is deleted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/context.h"
#include "state/internal_state.h"
#include "v1/v1.h"

namespace tavik::service {

// The first-generation configuration file's record; other members of the file are ignored.
struct AgentV1Config {
  std::string SecretKey;  // "AGENT_SECRET_KEY", a credential
  std::string Env;        // "TAVIK_ENV"
};

inline constexpr std::string_view kV1ConfigFileName = "agent-config-env.json";
// The Quarel database's name, both in the first-generation folder and in the home directory.
inline constexpr std::string_view kQuarelDBName = "tavik-quarel-data.db";

// Migrates the first-generation configuration file in `v1_dir`, if there is one, into the
// context's home: a non-empty "TAVIK_ENV"
// becomes the state's environment, a non-empty "AGENT_SECRET_KEY" a new agent record (empty ID,
// version "unknown") replacing any agent in the state; the state is saved, the Quarel database
// copied (a failure only logged) and the configuration file deleted. No file: success with an
// INFO line. Errors: "error checking v1 config file: ...", "error reading v1 config file: ...",
// "error parsing v1 config file: ...", "failed to save state: ...", "error removing v1 config
// file: ..."; the configuration file stays on every failure but the last. Runs on the single
// thread of a command-line run.
[[nodiscard]] base::Status checkCredentials(
    state::InternalState& state, const runtime::Context& context,
    const std::string& v1_dir = std::string(v1::kInstallDir));

// Copies the database at `source` to {home}/tavik-quarel-data.db (created with 0644 before the
// umask, or truncated). A source that cannot be examined is only logged. Errors: "error reading
// v1 quarel db: ...", "error copying v1 quarel db: ...". 
[[nodiscard]] base::Status copyQuarelDB(const std::string& source, const std::string& home);

}  // namespace tavik::service
