#include "platform/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  EXPECT_EQ(r.error().Message(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(RunCommandTest, GivenEnvironmentReplacesTheInheritedOne) {
  CommandOptions opts;
  opts.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  auto r = RunCommand({"sh", "-c", "echo \"$ONLY-${HOME:-unset}\""}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "1-unset\n");
  EXPECT_EQ(JoinArgs({"a", "-service", "stop"}), "a -service stop");
}


// A child sees 0, 1 and 2 only, even where this process holds descriptors without close-on-exec
// (a library's, or ones inherited from whoever started this process).
TEST(RunCommandTest, ChildGetsOnlyTheStandardDescriptors) {
  int plain = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::dup2(plain, 100), 100);
  // ls runs in a child of the shell, so it lists the shell's descriptors, not its own.
  auto r = RunCommand({"sh", "-c", "ls /proc/$$/fd; :"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->stdout_text, "0\n1\n2\n");
  auto quiet = RunCommand({"sh", "-c", "[ ! -e /proc/$$/fd/100 ]"}, {.capture_output = false});
  ASSERT_TRUE(quiet.has_value()) << quiet.error().Message();
  EXPECT_EQ(quiet->exit_code, 0);
  ::close(100);
  ::close(plain);
}

}  // namespace
}  // namespace tavik::platform
