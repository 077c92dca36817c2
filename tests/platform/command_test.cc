#include "platform/command.h"

#include <gtest/gtest.h>

namespace tavik::platform {
namespace {

TEST(RunCommandTest, CapturesOutputAndExitCode) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; read x || echo eof; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "out\neof\n");  // standard input is /dev/null
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->Success());
}

TEST(RunCommandTest, SignalledChildReportsMinusOne) {
  auto r = RunCommand({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, -1);
}

TEST(RunCommandTest, MissingProgramIsAnError) {
  auto r = RunCommand({"/nonexistent/tool", "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "fork/exec /nonexistent/tool: No such file or directory");
}

TEST(RunCommandTest, GivenEnvironmentReplacesTheInheritedOne) {
  CommandOptions opts;
  opts.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  auto r = RunCommand({"sh", "-c", "echo \"$ONLY-${HOME:-unset}\""}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "1-unset\n");
  EXPECT_EQ(JoinArgs({"a", "-service", "stop"}), "a -service stop");
}

}  // namespace
}  // namespace tavik::platform
