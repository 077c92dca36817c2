// The TCP step of the connection diagnosis on a host of its own (a namespace sandbox) where some
// addresses drop connections silently, as a network that blackholes IPv6 does: the other
// addresses still get their turn within the time.
#include "transfer/connection_probe.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/sandbox.h"

namespace tavik::transfer {
namespace {

using namespace std::chrono_literals;

constexpr char kProbeInSandbox[] = "TAVIK_PROBE_TEST_IN_SANDBOX";

// The sandbox's veth pair v0/v1: packets for 2001:db8:9::1 and 10.200.0.77 leave v0 for a
// link address nobody has (a fixed neighbour entry, so no address resolution fails either) and
// are dropped by v1 without a word.
constexpr char kSilentRoutes[] = R"(set -e
ip -6 addr add 2001:db8:9::2/64 dev v0 nodad
ip -6 neigh add 2001:db8:9::1 lladdr 02:00:00:00:00:01 dev v0 nud permanent
ip neigh add 10.200.0.77 lladdr 02:00:00:00:00:01 dev v0 nud permanent
set +e)";

TEST(ConnectTCPTest, SilentAddressesDoNotTakeTheOthersTime) {
  std::string why;
  if (!testing::Sandbox::Available(&why)) GTEST_SKIP() << why;
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  testing::Sandbox sb(std::string(kSilentRoutes) +
                          "\nexec \"$TEST_BIN\" --gtest_also_run_disabled_tests "
                          "--gtest_filter='ConnectTCPTest.DISABLED_InSandbox'\n",
                      {"TEST_BIN=" + self, std::string(kProbeInSandbox) + "=1"});
  auto status = sb.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "timed out\n" << sb.Output();
  EXPECT_EQ(*status, 0) << sb.Output();
  EXPECT_NE(sb.Output().find("[  PASSED  ] 1 test"), std::string::npos) << sb.Output();
}

TEST(ConnectTCPTest, DISABLED_InSandbox) {
  if (std::getenv(kProbeInSandbox) == nullptr) GTEST_SKIP() << "runs in its outer test";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  // The silent IPv6 address first, as the resolver orders them where IPv6 seems routed: the
  // IPv4 address answers after the first attempt's turn, long before the time is up.
  auto start = std::chrono::steady_clock::now();
  ConnectResult r = ConnectTCP({"2001:db8:9::1", "127.0.0.1"}, port, 10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.address, fmt::format("127.0.0.1:{}", port));
  EXPECT_LT(took, 2s);

  // Nothing answers: each address's failure is named, within the time.
  start = std::chrono::steady_clock::now();
  r = ConnectTCP({"2001:db8:9::1", "10.200.0.77", "127.0.0.1"}, 1, 1s);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.address, "");
  EXPECT_EQ(r.error,
            "[2001:db8:9::1]:1: no answer within 1000 ms; 10.200.0.77:1: no answer within 1000 ms; "
            "127.0.0.1:1: Connection refused");
  EXPECT_LT(took, 1500ms);
  ::close(listener);
}

}  // namespace
}  // namespace tavik::transfer
