// The settings that differ between executables built from one tree: the version and whether the
// test-only environment settings are honoured. Kept out of build_config.h so that the executables
// of several versions the upgrade tests need share every other object: each executable links one
// compilation of this file (the default one is in the tavik_build library).
#include "build_config.h"

#ifndef TAVIK_BUILD_VERSION
#error "TAVIK_BUILD_VERSION (the dotted decimal version) must be defined"
#endif
#ifndef TAVIK_BUILD_TEST_SETTINGS
#error "TAVIK_BUILD_TEST_SETTINGS (0 or 1) must be defined"
#endif

namespace tavik::build {

constinit const std::string_view kVersion = TAVIK_BUILD_VERSION;
constinit const bool kTestSettings = TAVIK_BUILD_TEST_SETTINGS;

}  // namespace tavik::build
