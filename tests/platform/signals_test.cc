#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace tavik::platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, EverySubscriberReceivesEverySignal) {
  InitSignalHandling();
  auto a = SubscribeExitSignals();
  auto b = SubscribeExitSignals();
  ::kill(::getpid(), SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  EXPECT_TRUE(a->Receive({}, base::RealClock(), deadline));
  EXPECT_TRUE(b->Receive({}, base::RealClock(), deadline));
  Unsubscribe(b);
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(a->Receive({}, base::RealClock(), std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(b->Size(), 0u);
  Unsubscribe(a);
}

TEST(SignalsDeathTest, WithoutSubscribersASignalEndsTheProcess) {
  EXPECT_EXIT(
      {
        InitSignalHandling();
        ::kill(::getpid(), SIGTERM);
        ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tavik::platform
