#include "platform/service_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/notify_receiver.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tavik::platform {
namespace {

using namespace std::chrono_literals;
using testing::NotifyReceiver;
using testing::ScopedEnv;

TEST(ServiceNotifierTest, SendsOneDatagramToAPathOrAnAbstractSocket) {
  testing::TempDir dir;
  const std::string addresses[] = {
      dir.Join("notify"), "@tavik-notify-test-" + std::to_string(::getpid())};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    NotifyReceiver manager(address);
    ServiceNotifier notifier(address, std::nullopt);
    ASSERT_TRUE(notifier.Enabled());
    ASSERT_TRUE(notifier.Notify("READY=1\nSTATUS=Last poll ok").has_value());
    EXPECT_EQ(manager.Receive(2s), "READY=1\nSTATUS=Last poll ok");
    ASSERT_TRUE(notifier.Notify("WATCHDOG=1").has_value());
    EXPECT_EQ(manager.Receive(2s), "WATCHDOG=1");
  }
}

TEST(ServiceNotifierTest, UnusableAddressesFailWithTheReason) {
  struct Case {
    std::string address;
    std::string reason;
  };
  testing::TempDir dir;
  const Case cases[] = {
      {"relative/notify", "not an absolute path or an abstract name"},
      {"/" + std::string(200, 'x'), "address too long"},
      {dir.Join("nobody-listens"), "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ServiceNotifier notifier(c.address, std::nullopt);
    auto st = notifier.Notify("READY=1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "notify " + c.address + ": " + c.reason);
  }
}

TEST(ServiceNotifierTest, WithoutASocketNothingIsSent) {
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_TRUE(notifier.Notify("READY=1").has_value());
  EXPECT_EQ(notifier.WatchdogTimeout(), std::nullopt);
}

// The service manager's variables are taken once and leave the environment, so that no child
// process inherits them; the watchdog applies only when it names this process (or no process).
TEST(ServiceNotifierTest, TakesTheVariablesOutOfTheEnvironment) {
  struct Case {
    std::optional<std::string> socket, usec, pid;
    bool enabled;
    std::optional<base::Duration> watchdog;
  };
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {"/run/systemd/notify", "600000000", self, true, std::chrono::seconds(600)},
      {"@abstract", "3000000", std::nullopt, true, std::chrono::seconds(3)},
      {"/run/systemd/notify", "600000000", "1", true, std::nullopt},  // another process's
      {"/run/systemd/notify", "x", self, true, std::nullopt},
      {"/run/systemd/notify", std::nullopt, std::nullopt, true, std::nullopt},
      {std::nullopt, "600000000", self, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket.value_or("(no socket)") + " " + c.usec.value_or("-") + " " +
                 c.pid.value_or("-"));
    ScopedEnv socket("NOTIFY_SOCKET", c.socket), usec("WATCHDOG_USEC", c.usec),
        pid("WATCHDOG_PID", c.pid);
    auto notifier = ServiceNotifier::TakeFromEnvironment();
    EXPECT_EQ(notifier->Enabled(), c.enabled);
    EXPECT_EQ(notifier->WatchdogTimeout(), c.watchdog);
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
  }
}

// No child may inherit the notification socket.
TEST(ServiceNotifierTest, TheSocketIsCloseOnExec) {
  auto sockets = [] {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      struct stat st {};
      if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.push_back(fd);
    }
    ::closedir(d);
    return fds;
  };
  auto before = sockets();
  ServiceNotifier notifier("@tavik-cloexec-test", std::nullopt);
  int found = 0;
  for (int fd : sockets()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_EQ(found, 1);
}

TEST(ServiceNotifierTest, StatusIsOneLine) {
  EXPECT_EQ(ServiceNotifier::StatusLine("failed: a\nb\r\nc"), "STATUS=failed: a b  c");
}

}  // namespace
}  // namespace tavik::platform
