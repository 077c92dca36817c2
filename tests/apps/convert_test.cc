#include "apps/convert.h"

#include <gtest/gtest.h>

#include "testing/fake_app.h"

namespace tavik::apps {
namespace {

using tavik::testing::FakeApp;

RawApps Raw(const char* text) {
  RawApps raw;
  nlohmann::json doc = nlohmann::json::parse(text);
  for (auto& [k, v] : doc.items()) raw.emplace(k, v);
  return raw;
}

AppKinds TwoKinds() {
  AppKinds kinds = tavik::testing::FakeAppKinds("agent");
  kinds.merge(tavik::testing::FakeAppKinds("chromium"));
  return kinds;
}

FakeApp& AsFake(const std::shared_ptr<App>& app) { return dynamic_cast<FakeApp&>(*app); }

TEST(ConvertTest, MakesNewObjectsOfTheNamedKind) {
  AppMap live;
  ASSERT_TRUE(Convert(live, Raw(R"({"agent":{"version":"1.2.3","last_update_ts":17,"extra":[1]}})"),
                      TwoKinds()));
  ASSERT_EQ(live.size(), 1u);
  FakeApp& agent = AsFake(live.at("agent"));
  EXPECT_EQ(agent.GetName(), "agent");
  EXPECT_EQ(agent.version, "1.2.3");
  EXPECT_EQ(agent.last_update_ts, 17);
  EXPECT_EQ(agent.state, state::State::kIdle);
}

// A reload refreshes the stored fields of the very object that is live, keeps its live fields and
// the stored fields the record lacks, merges maps, and keeps applications the file does not name.
TEST(ConvertTest, DecodesOntoLiveObjectsInPlace) {
  auto agent = std::make_shared<FakeApp>("agent");
  agent->secret_key = "kept-secret";
  agent->env_vars = {{"A", "1"}, {"B", "2"}};
  agent->starts = 3;
  agent->state = state::State::kRunning;
  auto chromium = std::make_shared<FakeApp>("chromium");
  AppMap live = {{"agent", agent}, {"chromium", chromium}};

  ASSERT_TRUE(Convert(live, Raw(R"({"agent":{"version":"2.0.0","env_vars":{"B":"9","C":"3"}}})"),
                      TwoKinds()));
  EXPECT_EQ(live.at("agent"), agent);
  EXPECT_EQ(live.at("chromium"), chromium);
  EXPECT_EQ(agent->version, "2.0.0");
  EXPECT_EQ(agent->secret_key, "kept-secret");
  EXPECT_EQ(agent->env_vars, (std::map<std::string, std::string>{{"A", "1"}, {"B", "9"}, {"C", "3"}}));
  EXPECT_EQ(agent->starts, 3);
  EXPECT_EQ(agent->state, state::State::kRunning);
}

TEST(ConvertTest, UnknownNameFailsAndStopsThere) {
  AppMap live;
  // Records are taken in ascending order of name: "agent" before "browser" before "chromium".
  auto st = Convert(live, Raw(R"({"agent":{"version":"1"},"browser":{},"chromium":{"version":"2"}})"),
                    TwoKinds());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown app type: browser");
  EXPECT_EQ(live.count("agent"), 1u);
  EXPECT_EQ(live.count("chromium"), 0u);

  // Until kinds are plugged in, every name is unknown.
  AppMap none;
  st = Convert(none, Raw(R"({"agent":{}})"), AppKinds{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown app type: agent");
}

TEST(ConvertTest, RecordThatFailsToDecodeIsReportedAndChangesNothing) {
  auto agent = std::make_shared<FakeApp>("agent");
  agent->version = "1.0.0";
  AppMap live = {{"agent", agent}};
  auto st = Convert(live, Raw(R"({"agent":{"version":"2.0.0","last_update_ts":"now"}})"), TwoKinds());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "error unmarshalling app data for key agent: json: cannot unmarshal string into member "
            "\"last_update_ts\" of type int64");
  EXPECT_EQ(agent->version, "1.0.0");

  // A new object whose record fails is not stored.
  st = Convert(live, Raw(R"({"chromium":"not a record"})"), TwoKinds());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "error unmarshalling app data for key chromium: json: record is not an object");
  EXPECT_EQ(live.count("chromium"), 0u);
}

TEST(ConvertTest, NullRecordChangesNothing) {
  auto agent = std::make_shared<FakeApp>("agent");
  agent->version = "1.0.0";
  AppMap live = {{"agent", agent}};
  ASSERT_TRUE(Convert(live, Raw(R"({"agent":null,"chromium":null})"), TwoKinds()));
  EXPECT_EQ(live.size(), 1u);
  EXPECT_EQ(agent->version, "1.0.0");
}

// A record's name becomes the application's folder under {home}/apps: only a plain name of its
// own is taken, and a record with another is refused as a whole.
TEST(ConvertTest, RecordNameMustBeAPlainName) {
  auto agent = std::make_shared<FakeApp>("agent");
  agent->version = "1.0.0";
  AppMap live = {{"agent", agent}};
  const std::pair<const char*, const char*> refused[] = {
      {"../..", "not a plain directory name"},
      {"..", "not a plain directory name"},
      {"a/b", "not a plain directory name"},
      {"apps", "names one of the home directory's own entries"},
      {"logs", "names one of the home directory's own entries"},
  };
  for (const auto& [name, reason] : refused) {
    SCOPED_TRACE(name);
    nlohmann::json record = {{"name", name}, {"version", "2.0.0"}};
    auto st = Convert(live, RawApps{{"agent", record}}, TwoKinds());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), std::string("error unmarshalling app data for key agent: "
                                                "invalid application name '") +
                                        name + "': " + reason);
    EXPECT_EQ(agent->version, "1.0.0");
  }
  // The names the supervisor writes itself, the empty one included, are taken.
  for (const char* name : {"agent", ""}) {
    nlohmann::json record = {{"name", name}, {"version", "2.0.0"}};
    EXPECT_TRUE(Convert(live, RawApps{{"agent", record}}, TwoKinds()));
  }
  EXPECT_EQ(agent->version, "2.0.0");
}

}  // namespace
}  // namespace tavik::apps
