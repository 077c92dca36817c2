// The first line of every end-to-end script: it sources the shared shell helpers
// (testing/e2e_prelude.sh, found by the path the build gives).
#pragma once

#ifndef TAVIK_E2E_PRELUDE
#error "TAVIK_E2E_PRELUDE (the path of testing/e2e_prelude.sh) must be defined"
#endif

namespace tavik::testing {

inline constexpr char kE2EPrelude[] = "source \"" TAVIK_E2E_PRELUDE "\" || exit 1\n";

}  // namespace tavik::testing
