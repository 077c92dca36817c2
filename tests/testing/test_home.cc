/*
 * Registers a gtest global environment during static initialisation. It creates one TempDir before
 * any test runs, points TAVIK_HOME at it, and deletes it after the last test.
 */
#include "testing/test_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "testing/temp_dir.h"

namespace tavik::testing {
namespace {

class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home = std::make_unique<TempDir>();
    setenv("TAVIK_HOME", home->path().c_str(), 1);
  }
  void TearDown() override { home.reset(); }
  static inline std::unique_ptr<TempDir> home;
};
[[maybe_unused]] ::testing::Environment* const kHome =
    ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace

// Valid only between the environment's SetUp and TearDown; outside that window home is null.
const std::filesystem::path& TestHome() { return HomeEnvironment::home->path(); }

}  // namespace tavik::testing
