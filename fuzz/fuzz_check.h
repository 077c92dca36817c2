// What a fuzz target does when a property it checks does not hold: says which, with the input or
// the text that shows it, and aborts, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavik::fuzz {

[[noreturn]] inline void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace tavik::fuzz
