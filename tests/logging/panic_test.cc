#include "logging/panic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "logging/logger.h"

namespace tavik::logging {
namespace {

// Shows on the standard error output what the crash report forwards, so that the death tests can
// see it; Wait hangs when asked to.
class StderrTracker : public ErrorTracker {
 public:
  explicit StderrTracker(bool hang) : hang_(hang) {}
  void SetToken(std::string) override {}
  void SetEnvironment(std::string) override {}
  void Log(std::string_view level, std::string_view message) override {
    std::string line = fmt::format("forwarded {}: {}\n", level, message);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  void Wait() override {
    while (hang_) ::pause();
  }

 private:
  bool hang_;
};

void EnableForwardingTo(bool hang) {
  SetErrorTracker(std::make_shared<StderrTracker>(hang));
  if (!RollbarEnable("0123456789abcdef0123456789abcdef", "test", LogLevel::kError)) std::abort();
}

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicTest, BodyWithoutExceptionReturnsNormally) {
  int runs = 0;
  LogIfPanic([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST_F(PanicTest, EscapingExceptionIsReportedForwardedAndExitsWithThree) {
  EXPECT_EXIT(
      {
        EnableForwardingTo(/*hang=*/false);
        LogIfPanic([] { throw std::runtime_error("boom"); });
      },
      ::testing::ExitedWithCode(3),
      // The forwarded item, then the value, an empty line and a stack trace of at least a frame.
      "^forwarded critical: boom\nboom\n\n[^\n]+\n");
}

TEST_F(PanicTest, ExceptionEscapingAPlainThreadGetsTheSameReport) {
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        std::thread([] { throw 42; }).join();
      },
      ::testing::ExitedWithCode(3), "^unknown exception\n\n[^\n]+\n");
}

TEST_F(PanicTest, HangingClientEndsTheProcessWithFiveAfterThreeSeconds) {
  EXPECT_EXIT(
      {
        EnableForwardingTo(/*hang=*/true);
        LogIfPanic([] { throw std::logic_error("stuck"); });
      },
      ::testing::ExitedWithCode(5), "forwarded critical: stuck\nstuck\n\n");
}

}  // namespace
}  // namespace tavik::logging
