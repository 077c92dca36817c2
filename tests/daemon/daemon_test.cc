/*
 * A death test: in a build with no error-tracking token, the process running RunAsync is expected
 * to report its force-update queue, see the wait group finish, and then exit with status 3 after
 * an invalid-token message. The endless pause means the test's own code never returns, so only the
 * code under test can end the process.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/wait_group.h"
#include "secrets/secrets.h"
#include "state/internal_state.h"
#include "supervisor/supervisor.h"
#include "testing/test_context.h"

namespace tavik::daemon {
namespace {

TEST(RunAsyncTest, EmptyTokenLeavesTheWaitGroupThenEndsTheProcessWithStatus3) {
  if (!secrets::RollbarToken().empty()) GTEST_SKIP() << "built with an error-tracking token";
  // Threads are started inside the death test, so the threadsafe style runs it in a freshly
  // executed process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto st = std::make_shared<state::InternalState>();
        st->SetSupervisorID("1");
        st->SetMacAddress("02:00:00:00:00:01");
        testing::TestContext ctx({.real_clock = true, .real_http = true});
        supervisor::Supervisor s(st, ctx);
        base::WaitGroup wg;
        std::jthread loop = RunAsync({}, wg, s);
        if (s.ForceUpdateChan && s.ForceUpdateChan->Capacity() == 10) {
          // This line is printed only when the queue holds 10, so the expected stderr also checks
          // that capacity.
          std::fputs("queue of 10\n", stderr);
        }
        wg.Wait();
        std::fputs("wait group done\n", stderr);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(3), "queue of 10\nwait group done\n.*invalid rollbar token");
}

}  // namespace
}  // namespace tavik::daemon
