// Helpers shared by the status package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/clock.h"
#include "status/status_document.h"

namespace tavik::status {

// The instant of an RFC 3339 text; a malformed text fails the test.
inline base::SysTime At(std::string_view text) {
  auto t = ParseTime(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::SysTime{};
}

}  // namespace tavik::status
