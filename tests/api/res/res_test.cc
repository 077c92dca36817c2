/*
 * Feeds JSON bodies to DecodeSupervisorConfig and DecodeSupervisor and checks the fields they
 * fill. Unknown members are ignored, absent members keep zero or empty defaults, and a single
 * member of the wrong type makes the whole decoding fail.
 */
#include "api/res/res.h"

#include <gtest/gtest.h>

namespace tavik::api::res {
namespace {

TEST(ResTest, DecodesTheConfigurationResponse) {
  auto c = DecodeSupervisorConfig(R"({
    "applications": {
      "agent": {"action_type": "install", "version": "2.1.0", "checksum": "ab",
                "env_vars": {"TAVIK_PRIVATE_IPV4": "10.0.0.1"}, "extra": [1]},
      "supervisor": {"action_type": "install", "version": "1.7.0", "force_install": true},
      "chromium": null
    },
    "next_request_interval_sec": 600, "export_logs": true, "supervisor_id": 42,
    "unknown": {"x": 1}})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Three application members go in, but the null one is dropped rather than stored.
  EXPECT_EQ(c->Apps.size(), 2u);  // the null entry carries no instruction
  EXPECT_EQ(c->Apps["agent"].Action, "install");
  EXPECT_EQ(c->Apps["agent"].EnvVars.at("TAVIK_PRIVATE_IPV4"), "10.0.0.1");
  EXPECT_TRUE(c->Apps["supervisor"].ForceInstall);
  // An absent checksum decodes as an empty string.
  EXPECT_EQ(c->Apps["supervisor"].Checksum, "");
  EXPECT_EQ(c->NextRequestInterval, 600);
  EXPECT_TRUE(c->ExportLogs);
  EXPECT_EQ(c->SupervisorID, 42);

  // An empty object is valid: the interval becomes 0 and ExportLogs false.
  auto empty = DecodeSupervisorConfig("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->NextRequestInterval, 0);
  EXPECT_FALSE(empty->ExportLogs);
}

// Each body fails on its own: a string or a fraction where an integer is expected, 1 for a
// boolean, an array for the applications object, a non-object entry, wrongly typed nested members,
// a top-level array, and text that is not JSON.
TEST(ResTest, WrongTypesFailTheWholeDecoding) {
  for (const char* body : {
           R"({"next_request_interval_sec": "600"})",
           R"({"next_request_interval_sec": 1.5})",
           R"({"export_logs": 1})",
           R"({"supervisor_id": "42"})",
           R"({"applications": []})",
           R"({"applications": {"agent": "install"}})",
           R"({"applications": {"agent": {"version": 2}}})",
           R"({"applications": {"agent": {"env_vars": {"A": 1}}}})",
           R"([])",
           R"(not json)",
       }) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeSupervisorConfig(body).has_value());
  }
}

TEST(ResTest, DecodesTheRegistrationResponse) {
  auto s = DecodeSupervisor(R"({"id": 17, "status": "installed", "pinned_version": false})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, 17);
  EXPECT_EQ(s->Status, "installed");
  // The id must be a JSON number, so the string "17" fails.
  EXPECT_FALSE(DecodeSupervisor(R"({"id": "17"})").has_value());
}

}  // namespace
}  // namespace tavik::api::res
