/*
 * Checks CanonicalMIMEHeaderKey against a table: the first letter and each letter after a hyphen
 * are expected upper case and all others lower case, while a name holding any non-token byte comes
 * back unchanged.
 */
#include "api/canonical_header.h"

#include <gtest/gtest.h>

namespace tavik::api {
namespace {

TEST(CanonicalMIMEHeaderKeyTest, FollowsTheCanonicalRules) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"TAVIK_SUPERVISOR_VERSION", "Tavik_supervisor_version"},  // '_' is no separator
      {"TAVIK_AGENT_KEY", "Tavik_agent_key"},
      {"x-tavik-supervisor-version", "X-Tavik-Supervisor-Version"},
      {"content-TYPE", "Content-Type"},
      {"Authorization", "Authorization"},
      {"-x--y-", "-X--Y-"},
      {"1ABC-2def", "1abc-2def"},
      {"x.y~Z", "X.y~z"},
      // Anything but token characters leaves the name as it is.
      {"content type", "content type"},
      {"x-a:b", "x-a:b"},
      {"x-\xc3\xa9t\xc3\xa9", "x-\xc3\xa9t\xc3\xa9"},
      {std::string("x-a\0b", 5), std::string("x-a\0b", 5)},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Tags each failure with its input, since all cases share one loop.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalMIMEHeaderKey(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavik::api
