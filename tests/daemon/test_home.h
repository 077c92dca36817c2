// The supervisor home of the update loop tests. The home directory is read once per process, so
// one temporary home is set before any test runs; tests reset its files as they need.
#pragma once

#include <filesystem>

namespace tavik::daemon {

// The temporary home (TAVIK_HOME) of this test process.
const std::filesystem::path& TestHome();

}  // namespace tavik::daemon
