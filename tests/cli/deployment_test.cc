/*
 * Checks that setDeploymentKey enrols an agent with a POST to /agent/deploy/, then fetches its
 * secret with a GET to /agent/install/<id>/key/, and stores the key, environment and new agent app
 * in the state. The fixture presets both answers on a fake HTTP client (agent ID 42) and gives a
 * temporary home. Hostnames come from hostname_ through MakeDeps, so a test can make that lookup
 * fail. The other tests cover how the key's first letter picks the backend, how each enrolment
 * answer is parsed, the hostname failure and the empty key.
 */
#include "cli/deployment.h"

#include <gtest/gtest.h>

#include <optional>

#include "apps/agent/agent.h"
#include "build_config.h"
#include "testing/fake_http_client.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace tavik::cli {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

// Request URLs are compared against these two build-time base URLs, so the tests hold for whatever
// values the build gives.
const std::string kProdURL(build::kAPIBaseURLProd);
const std::string kDevURL(build::kAPIBaseURLDev);

class DeploymentTest : public ::testing::Test {
 protected:
  // Both routes answer successfully, so an unchanged fixture runs a whole enrolment: the POST
  // yields ID 42, and the GET for that ID yields the JSON string "k3y-42".
  DeploymentTest() {
    http_.Route("POST", "/agent/deploy/",
                api::HTTPResponse{201, "201 Created", R"({"agent_id": 42, "name": "web-1"})"});
    http_.Route("GET", "/agent/install/42/key/", api::HTTPResponse{200, "200 OK", "\"k3y-42\""});
  }
  // The lambda reads hostname_ when it is called, not when the Deps are made, so a test may
  // reassign hostname_ first, as HostNameFailureNestsItsMessages does.
  Deps MakeDeps() {
    return {.context = ctx_, .hostname = [this] { return hostname_; }};
  }

  // These three members run the fixture with no value for the base URL, secret key and environment
  // variables, so the URL and environment follow from the key alone.
  ScopedEnv no_base_url_{"TAVIK_API_BASE_URL", std::nullopt};
  ScopedEnv no_secret_key_{"AGENT_SECRET_KEY", std::nullopt};
  ScopedEnv no_env_{"TAVIK_ENV", std::nullopt};
  TempDir home_;
  tavik::testing::FakeHTTPClient http_;
  // Members are built in declaration order, so home_ and http_ already exist when ctx_ takes
  // home_'s path and http_'s address.
  tavik::testing::TestContext ctx_{
      {.home = home_.path().string(), .http = &http_, .real_clock = true}};
  // The apostrophe and quotes are there to show the name sent in the body: each becomes an
  // underscore while the space stays, giving "bob_s _mac_".
  base::Result<std::string> hostname_ = std::string("bob's \"mac\"");
  state::InternalState state_;
};

TEST_F(DeploymentTest, EnrolsThenSetsTheNewAgentsCredentials) {
  const std::string key = "Dsecret-deployment-key";
  LogCapture logs;

  // A 'D' key goes to the development base URL, with the POST first and the key GET second.
  ASSERT_TRUE(setDeploymentKey(state_, key, MakeDeps()).has_value());

  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, kDevURL + "/agent/deploy/");
  EXPECT_EQ(requests[0].body,
            R"({"deployment_key":"Dsecret-deployment-key","name":"bob_s _mac_"})");
  EXPECT_EQ(requests[1].url, kDevURL + "/agent/install/42/key/");
  EXPECT_EQ(state_.DeploymentKey(), key);
  EXPECT_EQ(state_.Env(), "DEV");
  auto agent = std::dynamic_pointer_cast<apps::agent::Agent>(state_.GetAppByName("agent"));
  ASSERT_NE(agent, nullptr);
  // The numeric agent_id 42 becomes the text ID "42", and the secret loses its JSON quotes.
  EXPECT_EQ(agent->GetID(), "42");
  EXPECT_EQ(agent->GetSecretKey(), "k3y-42");
  // The state is saved to db.local in the home directory, and the saved text carries the
  // deployment key.
  auto saved = ReadFile(home_.Join("db.local"));
  EXPECT_NE(saved.find(R"("deployment_key":"Dsecret-deployment-key")"), std::string::npos);

  // Every character but the last five is masked: the 22-character key shows as 17 asterisks and
  // "t-key".
  EXPECT_TRUE(logs.Contains("Setting deployment key: *****************t-key"));
  EXPECT_TRUE(logs.Contains("Agent 'web-1' with ID '42' deployed"));
  std::string text = logs.TakeText();
  // Neither the raw deployment key nor the fetched secret may appear anywhere in the logs.
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(text.find("k3y-42"), std::string::npos) << text;
}

// 'D' selects development and sets the environment to DEV. 'P' selects production and leaves the
// environment empty, unless it is already DEV, in which case development is kept. Lowercase and
// other letters are refused before any request, with the environment unchanged.
TEST_F(DeploymentTest, FirstCharacterChoosesTheBackend) {
  struct Case {
    const char* key;
    const char* env_before;
    std::string want_url;  // empty: refused
    const char* want_env;
  };
  const Case cases[] = {
      {"Dkey-1", "", kDevURL + "/agent/deploy/", "DEV"},
      {"Pkey-1", "", kProdURL + "/agent/deploy/", ""},
      {"Pkey-1", "DEV", kDevURL + "/agent/deploy/", "DEV"},
      {"dkey-123456", "", "", ""},
      {"pkey-123456", "DEV", "", "DEV"},
      {"Xkey-123456", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from env '" + c.env_before + "'");
    tavik::testing::TestContext ctx({.real_clock = true});
    tavik::testing::FakeHTTPClient& http = ctx.HTTP();
    // The 500 answer makes every accepted key fail after exactly one request, so only the URL
    // chosen and the environment are compared.
    http.Route("POST", "/agent/deploy/", api::HTTPResponse{500, "500 Internal Server Error", ""});
    state::InternalState st;
    st.SetEnv(c.env_before);
    LogCapture logs;

    auto s = setDeploymentKey(st, c.key, {.context = ctx});

    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(st.Env(), c.want_env);
    auto requests = http.Requests();
    if (c.want_url.empty()) {
      // The refused keys are 11 characters long, so c.key + 6 is their last five: "dkey-123456"
      // shows as six asterisks and "23456".
      EXPECT_EQ(s.error().Message(),
                "failed to set environment: invalid key: ******" + std::string(c.key + 6));
      EXPECT_TRUE(requests.empty());
    } else {
      EXPECT_EQ(s.error().Message(),
                "failed to deploy agent: failed to set deployment key: 500 Internal Server Error");
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].url, c.want_url);
    }
    // Even a failed or refused key must not be logged in full.
    EXPECT_EQ(logs.TakeText().find(c.key), std::string::npos);
  }
}

// agent_id must be a JSON number and is rounded to the nearest integer: 12344.6 and 1.2345e4 both
// give 12345. Only 201 counts as success, and 200 fails with its status text. A missing or null
// ID, a string ID, a non-text name and a body that is not an object are unmarshal errors. A
// transport error is wrapped as a send failure.
TEST_F(DeploymentTest, EnrolmentAnswers) {
  struct Case {
    base::Result<api::HTTPResponse> answer;
    std::string want;  // the agent ID asked for a key, or the error
  };
  const std::string bad = "failed to deploy agent: failed to unmarshal response body: ";
  const Case cases[] = {
      {api::HTTPResponse{201, "201 Created", R"({"agent_id": 12345, "name": "x"})"}, "12345"},
      {api::HTTPResponse{201, "201 Created", R"({"agent_id": 12345.0})"}, "12345"},
      {api::HTTPResponse{201, "201 Created", R"({"agent_id": 12344.6})"}, "12345"},
      {api::HTTPResponse{201, "201 Created", R"({"agent_id": 1.2345e4})"}, "12345"},
      {api::HTTPResponse{200, "200 OK", R"({"agent_id": 12345})"},
       "failed to deploy agent: failed to set deployment key: 200 OK"},
      {api::HTTPResponse{201, "201 Created", R"({"name": "x"})"}, bad + "\"agent_id\" is missing"},
      {api::HTTPResponse{201, "201 Created", R"({"agent_id": null})"},
       bad + "\"agent_id\" is missing"},
      {api::HTTPResponse{201, "201 Created", R"({"agent_id": "12345"})"},
       bad + "\"agent_id\" is not a number"},
      {api::HTTPResponse{201, "201 Created", R"({"agent_id": 5, "name": 7})"},
       bad + "\"name\" is not a text"},
      {api::HTTPResponse{201, "201 Created", "[12345]"}, bad + "the answer is not a JSON object"},
      {api::HTTPResponse{201, "201 Created", "<html>"}, bad + "the answer is not a JSON object"},
      {base::Fail(base::Errorf("Post \"x\": connection refused")),
       "failed to deploy agent: failed to send request: Post \"x\": connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    tavik::testing::TestContext ctx({.real_clock = true});
    tavik::testing::FakeHTTPClient& http = ctx.HTTP();
    http.Route("POST", "/agent/deploy/", c.answer);
    // The key request fails on purpose: only the ID it asks for matters here.
    http.Route("GET", "/key/", api::HTTPResponse{404, "404 Not Found", ""});
    state::InternalState st;

    // "Pkey" with no environment set picks production, so the key URL is compared against
    // kProdURL.
    auto s = setDeploymentKey(st, "Pkey", {.context = ctx});

    ASSERT_FALSE(s.has_value());
    auto requests = http.Requests();
    // A failed enrolment sends no key request and registers no agent app.
    if (c.want.starts_with("failed")) {
      EXPECT_EQ(s.error().Message(), c.want);
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_EQ(st.GetAppByName("agent"), nullptr);
    } else {
      ASSERT_EQ(requests.size(), 2u);
      // The rounded ID appears as text in the key URL.
      EXPECT_EQ(requests[1].url, kProdURL + "/agent/install/" + c.want + "/key/");
    }
  }
}

TEST_F(DeploymentTest, HostNameFailureNestsItsMessages) {
  hostname_ = base::Fail(base::Errorf("uname: no such host"));
  auto s = setDeploymentKey(state_, "Dkey", MakeDeps());
  ASSERT_FALSE(s.has_value());
  // The hostname error is wrapped twice in "failed to get hostname" and then under "failed to
  // marshal body".
  EXPECT_EQ(s.error().Message(),
            "failed to marshal body: failed to get hostname: failed to get hostname: uname: no "
            "such host");
  // The body is built before anything is sent, so a hostname failure means no request at all.
  EXPECT_TRUE(http_.Requests().empty());
}

TEST_F(DeploymentTest, EmptyKeyDoesNothing) {
  LogCapture logs;
  // An empty key succeeds without logging, sending or storing anything.
  ASSERT_TRUE(setDeploymentKey(state_, "", MakeDeps()).has_value());
  EXPECT_FALSE(logs.Contains("Setting deployment key"));
  EXPECT_TRUE(http_.Requests().empty());
  EXPECT_EQ(state_.DeploymentKey(), "");
}

}  // namespace
}  // namespace tavik::cli
