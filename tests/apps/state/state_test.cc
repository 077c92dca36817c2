/*
 * Checks how the application State enum prints and travels in JSON. The named numbers print their
 * names, and any other number prints "Stopped". JSON carries the bare integer and refuses strings,
 * fractions, null and values outside int's range.
 */
#include "apps/state/state.h"

#include <climits>

#include <gtest/gtest.h>

namespace tavik::apps::state {
namespace {

TEST(AppStateTest, TextFormAndUnnamedNumbersPrintStopped) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {{-1, "Error"}, {0, "Idle"}, {1, "Running"}, {2, "Stopped"},
               {7, "Stopped"}, {-2, "Stopped"}, {INT_MIN, "Stopped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The cast yields numbers with no enumerator, such as 7 and INT_MIN, to reach the fallback
    // text.
    auto s = static_cast<State>(c.number);
    EXPECT_EQ(String(s), c.text);
    EXPECT_EQ(fmt::format("{}", s), c.text);
  }
}

TEST(AppStateTest, TravelsAsItsNumberInJSON) {
  nlohmann::json j = {{"status", State::kError}};
  EXPECT_EQ(j.dump(), R"({"status":-1})");
  nlohmann::ordered_json o = {{"status", State::kRunning}};
  EXPECT_EQ(o.dump(), R"({"status":1})");

  EXPECT_EQ(nlohmann::json(2).get<State>(), State::kStopped);
  // Decoding keeps an unnamed number as it is rather than mapping it to a named state.
  EXPECT_EQ(static_cast<int>(nlohmann::json(7).get<State>()), 7);
  // 4294967296 is 2^32, outside a 32-bit int in either sign.
  for (const char* bad : {R"("Idle")", "1.5", "null", "4294967296", "-4294967296"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(nlohmann::json::parse(bad).get<State>(), nlohmann::json::type_error);
  }
}

}  // namespace
}  // namespace tavik::apps::state
