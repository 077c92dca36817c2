/*
 * Tests the host-network helpers from utils/host.h: parsing and printing IP addresses, formatting
 * MAC addresses, and choosing the MAC of the interface that carries outbound traffic.
 * MatchOutboundInterface is checked with hand-built interface lists. GetMacAddress is checked end
 * to end by re-running this same binary inside a new network namespace and reading back what the
 * child printed. The namespace tests need root plus unshare(1) and ip(8) and skip otherwise.
 */
#include "utils/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "testing/temp_dir.h"

// Declared so the parent's environment can be copied into the child's envp.
extern char** environ;

namespace tavik::utils {
namespace {

// A parse failure is a test failure, and a default IPAddress is returned so the calling test can
// go on.
IPAddress IP(std::string_view text) {
  std::optional<IPAddress> ip = IPAddress::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IPAddress());
}

const std::vector<uint8_t> kMacA = {0x02, 0xab, 0xcd, 0x00, 0x0e, 0xf1};
const std::vector<uint8_t> kMacB = {0x3c, 0x22, 0xfb, 0x10, 0x20, 0x30};

TEST(HostTest, IPAddressTextAndMappedEquality) {
  EXPECT_EQ(IP("10.200.0.2").ToString(), "10.200.0.2");
  EXPECT_EQ(IP("::ffff:10.200.0.2").ToString(), "10.200.0.2");
  EXPECT_EQ(IP("fe80::1:2").ToString(), "fe80::1:2");
  // An IPv4 address and its ::ffff: mapped form compare equal and print the same dotted text.
  EXPECT_EQ(IP("10.200.0.2"), IP("::ffff:10.200.0.2"));
  EXPECT_EQ(IPAddress::FromV4({10, 200, 0, 2}), IP("10.200.0.2"));
  EXPECT_NE(IP("10.200.0.2"), IP("::10.200.0.2"));  // IPv4-compatible, not mapped
  // Three octets do not make a complete IPv4 address, so Parse returns no value.
  EXPECT_FALSE(IPAddress::Parse("10.200.0").has_value());
  EXPECT_FALSE(IPAddress::Parse("").has_value());
}

TEST(HostTest, FormatMACAddressIsLowerCaseWithColons) {
  EXPECT_EQ(FormatMACAddress(kMacA), "02:ab:cd:00:0e:f1");
  EXPECT_EQ(FormatMACAddress({0xFF, 0x0A, 0, 1, 2, 3}), "ff:0a:00:01:02:03");
}

TEST(HostTest, MatchOutboundInterface) {
  const NetInterface lo{"lo", {}, {IP("127.0.0.1"), IP("::1")}};
  const NetInterface tun{"tun0", {}, {IP("10.8.0.5")}};
  // An empty want_mac means MatchOutboundInterface must fail with the no-MAC message; otherwise
  // both MAC text and interface name must match. As the cases show, the first interface in list
  // order holding the outbound address wins, and one without a hardware address of at least 6
  // bytes is skipped so the search goes on.
  struct Case {
    std::string name;
    std::string outbound;
    std::vector<NetInterface> interfaces;
    std::string want_mac;  // empty: no match expected
    std::string want_interface;
  } cases[] = {
      {"only the outbound interface matches",
       "192.168.1.20",
       {lo,
        {"eth0", kMacB, {IP("192.168.1.21")}},
        {"wlan0", kMacA, {IP("fe80::1"), IP("192.168.1.20")}}},
       "02:ab:cd:00:0e:f1",
       "wlan0"},
      {"first of two interfaces with the same address wins",
       "10.0.0.7",
       {lo, {"eth1", kMacB, {IP("10.0.0.7")}}, {"eth0", kMacA, {IP("10.0.0.7")}}},
       "3c:22:fb:10:20:30",
       "eth1"},
      {"tunnel carrying the route has no hardware address",
       "10.8.0.5",
       {lo, tun, {"eth0", kMacA, {IP("192.168.1.20")}}},
       "",
       ""},
      {"tunnel is passed over for a later interface with the address",
       "10.8.0.5",
       {tun, {"eth0", kMacA, {IP("10.8.0.5")}}},
       "02:ab:cd:00:0e:f1",
       "eth0"},
      {"hardware address shorter than 6 bytes is skipped",
       "10.0.0.7",
       {{"sit0", {0x0a, 0, 0, 7}, {IP("10.0.0.7")}}, {"eth0", kMacB, {IP("10.0.0.7")}}},
       "3c:22:fb:10:20:30",
       "eth0"},
      {"IPv4 outbound address equals its IPv4-mapped IPv6 form",
       "172.16.5.4",
       {{"eth0", kMacA, {IP("::ffff:172.16.5.4")}}},
       "02:ab:cd:00:0e:f1",
       "eth0"},
      {"IPv6 outbound address",
       "2001:db8::5",
       {{"eth0", kMacB, {IP("10.0.0.1"), IP("2001:db8::5")}}},
       "3c:22:fb:10:20:30",
       "eth0"},
      {"loopback address is never matched", "127.0.0.1", {lo}, "", ""},
      {"no interfaces", "10.0.0.7", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each outbound text goes through IP, so a bad literal in the table also fails the test.
    base::Result<OutboundInterface> got = MatchOutboundInterface(IP(c.outbound), c.interfaces);
    if (c.want_mac.empty()) {
      ASSERT_FALSE(got.has_value()) << got->name;
      EXPECT_EQ(got.error().Message(), "no MAC address found for outbound interface");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->mac_address, c.want_mac);
      EXPECT_EQ(got->name, c.want_interface);
    }
  }
}

// End-to-end: GetMacAddress against the real kernel, inside a fresh network namespace made with
// unshare(1). The test re-executes this binary there, filtered to the same test; the child sees
// kChildEnv, prints what GetMacAddress returned and the parent checks it. Nothing leaves the
// namespace: connecting a UDP socket sends no packet, and the namespace has no link outside.
constexpr char kChildEnv[] = "TAVIK_HOST_TEST_IN_NETNS";
constexpr char kResultMarker[] = "netns-result: ";
constexpr char kVethMac[] = "02:ab:cd:00:0e:f1";

// Only the re-executed child has this variable, so the same test body either prints a result or
// runs the check.
bool InNamespaceChild() { return std::getenv(kChildEnv) != nullptr; }

void PrintResultForParent() {
  base::Result<std::string> mac = GetMacAddress();
  logging::Wait();  // the log lines are part of what the parent checks
  // std::endl flushes the marker line to the redirected stdout before the child exits; the line
  // reads "mac <text>" or "error <message>".
  std::cout << kResultMarker << (mac ? "mac " + *mac : "error " + mac.error().Message())
            << std::endl;
}

// Splits PATH at colons and checks each directory for an executable tool, using common system
// directories when PATH is unset. The <= bound also visits a trailing empty entry: for "/usr/bin:"
// the second pass tries "/unshare".
bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + tool;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// exit_status stays -1 if the child could not start; otherwise it is the exit code, or 128 plus
// the signal number if the child was killed.
struct ChildRun {
  int exit_status = -1;
  std::string output;
};

// Runs this test again inside `unshare --net`, after `setup` (shell commands) has configured the
// namespace's network.
ChildRun RunInNetworkNamespace(const std::string& setup) {
  // The filter Suite.Name makes the child run only the current test.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // sh -e stops with a nonzero status at the first failing setup command; otherwise exec replaces
  // the shell with this binary, named by $0, with the filter as $1.
  std::string script = setup + "\nexec \"$0\" --gtest_filter=\"$1\"";
  std::vector<std::string> args = {"unshare", "--net", "sh", "-ec", script, self, filter};

  // The marker variable comes first, followed by the parent's own environment.
  std::vector<std::string> env_store = {std::string(kChildEnv) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    // The child must not overwrite the parent's test report.
    if (std::string_view(*e).starts_with("GTEST_OUTPUT=")) continue;
    env_store.emplace_back(*e);
  }
  // argv and envp point into args and env_store, which must stay alive until the spawn call
  // returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  tavik::testing::TempDir tmp;
  std::string out_path = tmp.Join("child.out");
  posix_spawn_file_actions_t actions;
  // The child's stdout goes to a 0600 file and stderr is duplicated onto it, so log lines and the
  // result line end up in one text; stdin reads /dev/null.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for unshare and returns an error number rather than setting errno.
  int rc = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildRun run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start unshare: " << std::strerror(rc);
    return run;
  }
  int status = 0;
  // Retries waitpid when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = tavik::testing::ReadFile(out_path);
  return run;
}

// do/while(0) makes the macro a single statement; GTEST_SKIP returns from the test body, so
// nothing after it runs.
#define SKIP_UNLESS_NAMESPACES_AVAILABLE()                                                 \
  do {                                                                                     \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";      \
    if (!OnPath("unshare") || !OnPath("ip")) GTEST_SKIP() << "needs unshare(1) and ip(8)"; \
  } while (0)

constexpr char kVethSetup[] =
    "ip link set lo up\n"
    "ip link add v0 address 02:ab:cd:00:0e:f1 type veth peer name v1\n"
    "ip addr add 10.200.0.2/24 dev v0\n"
    "ip link set v0 up\n"
    "ip link set v1 up\n";

TEST(HostNamespaceTest, GetMacAddressFindsTheDefaultRouteInterface) {
  // The child check comes first so the re-executed binary prints its result instead of spawning
  // yet another namespace.
  if (InNamespaceChild()) return PrintResultForParent();
  SKIP_UNLESS_NAMESPACES_AVAILABLE();

  ChildRun run =
      RunInNetworkNamespace(std::string(kVethSetup) + "ip route add default via 10.200.0.1\n");
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find(std::string(kResultMarker) + "mac " + kVethMac + "\n"),
            std::string::npos)
      << run.output;
  // These log lines show each step was reached: the start, the outbound address, and the interface
  // whose MAC matched.
  for (const std::string& line :
       {std::string("Getting MAC address"), std::string("Outbound interface IP: 10.200.0.2"),
        "Found MAC address: " + std::string(kVethMac) + " on interface v0"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
}

TEST(HostNamespaceTest, GetMacAddressFailsWithoutDefaultRoute) {
  if (InNamespaceChild()) return PrintResultForParent();
  SKIP_UNLESS_NAMESPACES_AVAILABLE();

  // With no default route, connecting the UDP socket fails with network unreachable, so
  // GetMacAddress fails before looking at interfaces.
  ChildRun run = RunInNetworkNamespace(kVethSetup);
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find(std::string(kResultMarker) +
                            "error failed to determine outbound interface: dial udp 8.8.8.8:80: "
                            "connect: network is unreachable\n"),
            std::string::npos)
      << run.output;
  // The absent line confirms the failure came before any outbound address was found.
  EXPECT_EQ(run.output.find("Outbound interface IP"), std::string::npos) << run.output;
}

TEST(HostNamespaceTest, GetMacAddressFailsWhenTheRouteUsesATunnel) {
  if (InNamespaceChild()) return PrintResultForParent();
  SKIP_UNLESS_NAMESPACES_AVAILABLE();
  // Creating a tun device needs read-write access to /dev/net/tun.
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";

  // A tun device has no hardware address; the veth beside it must not be picked instead.
  ChildRun run = RunInNetworkNamespace(std::string(kVethSetup) +
                                       "ip tuntap add dev tun0 mode tun\n"
                                       "ip addr add 10.201.0.2/24 dev tun0\n"
                                       "ip link set tun0 up\n"
                                       "ip route add default dev tun0\n");
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find("Outbound interface IP: 10.201.0.2"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(std::string(kResultMarker) +
                            "error no MAC address found for outbound interface\n"),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace tavik::utils
