// One temporary supervisor home per test process. The home directory is read once per process,
// so a test binary that uses TestHome() gets a temporary TAVIK_HOME set before any test runs;
// tests reset its files as they need.
#pragma once

#include <filesystem>

namespace tavik::testing {

// The temporary home (TAVIK_HOME) of this test process.
const std::filesystem::path& TestHome();

}  // namespace tavik::testing
