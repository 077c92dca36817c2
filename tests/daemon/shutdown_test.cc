// The service stopping while the update loop is inside a step that starts the agent: once the
// applications have been stopped, nothing starts again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <thread>

#include "api/res/res.h"
#include "apps/agent/agent.h"
#include "daemon/agent_restart.h"
#include "state/internal_state.h"
#include "supervisor/supervisor.h"
#include "testing/test_context.h"

namespace tavik::daemon {
namespace {

namespace fs = std::filesystem;

// The real agent as the bounce drives it, with a hook that runs right after its stop.
class HeldAgent {
 public:
  HeldAgent(apps::agent::Agent& agent, std::function<void()> after_stop)
      : agent_(agent), after_stop_(std::move(after_stop)) {}
  bool EnvChanged() const { return agent_.EnvChanged(); }
  void ClearEnvChanged() { agent_.ClearEnvChanged(); }
  void Stop(std::stop_token stop, bool force) {
    agent_.Stop(stop, force);
    after_stop_();
  }
  base::Status Start(std::stop_token stop) { return agent_.Start(stop); }

 private:
  apps::agent::Agent& agent_;
  std::function<void()> after_stop_;
};

TEST(ShutdownTest, NoAgentStartsAfterTheApplicationsWereStopped) {
  testing::TestContext ctx({.real_http = true});
  fs::create_directories(ctx.Home().App("agent"));
  fs::copy_file(TAVIK_DEMO_AGENT_PATH, ctx.Home().App("agent") + "/tavik-agent");
  auto agent = apps::agent::NewApp("1001", "1.0.0", "key", "install", "DEV", nullptr, ctx);
  auto state = std::make_shared<state::InternalState>();
  state->AddApp(agent);
  supervisor::Supervisor s(state, ctx);

  ASSERT_TRUE(agent->Start({}));
  ASSERT_NE(agent->GetPID(), 0);
  agent->Update(api::res::AppConfig{.Action = "install",
                                    .Version = "1.0.0",
                                    .EnvVars = {{"TAVIK_PRIVATE_IPV4", "10.0.0.9"}}},
                "DEV");
  ASSERT_TRUE(agent->EnvChanged());

  // The loop is held in the bounce, between the agent's stop and its start, while the service
  // stops: its context ends, then the stop task stops every application.
  std::stop_source service;
  std::latch in_bounce(1), stopped(1);
  HeldAgent held(*agent, [&] {
    in_bounce.count_down();
    stopped.wait();
  });
  std::jthread loop([&] { BounceAgentIfEnvChanged(&held, service.get_token()); });
  in_bounce.wait();
  service.request_stop();
  s.StopAllApps(service.get_token());
  stopped.count_down();
  loop.join();

  EXPECT_EQ(agent->GetPID(), 0);
  EXPECT_NE(agent->State(), apps::state::State::kRunning);
  agent->Stop({}, true);  // whatever the outcome, nothing outlives the test
}

}  // namespace
}  // namespace tavik::daemon
