/*
 * Answers the backend's questions about this host: the build architecture and the MAC address of
 * the interface that carries outbound traffic. GetMacAddress chains three steps: OutboundAddress
 * asks the kernel which local IPv4 address it would use to reach a public target, ListInterfaces
 * enumerates the interfaces, and MatchOutboundInterface picks the first one with a hardware
 * address that holds that IP. IPAddress stores IPv4 and IPv6 in one 16-byte form, so comparing
 * addresses from different sources works with plain equality.
 */
#include "utils/host.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/scoped_fd.h"
#include "utils/utils_log.h"

namespace tavik::utils {

namespace {

// The 12-byte IPv4-mapped prefix. FromV4 writes it and ToString tests for it, so an IPv6 input
// already in mapped form also prints dotted.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// Used only to pick a route and a source address; no packet is sent to it.
constexpr char kOutboundTarget[] = "8.8.8.8";
constexpr uint16_t kOutboundPort = 80;

}  // namespace

// Decided at compile time for the two known architectures; any other calls uname on every call.
std::string CPUArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
#endif
}

IPAddress IPAddress::FromV4(const std::array<uint8_t, 4>& bytes) {
  IPAddress ip;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin() + 12);
  return ip;
}

IPAddress IPAddress::FromV6(const std::array<uint8_t, 16>& bytes) {
  IPAddress ip;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return FromV4(v4);
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return FromV6(v6);
  return std::nullopt;
}

std::string IPAddress::ToString() const {
  // Sized for the longest IPv6 text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin())) {
    ::inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof(buf));
  } else {
    ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf));
  }
  return buf;
}

std::string FormatMACAddress(const std::vector<uint8_t>& hardware_address) {
  std::string out;
  // Three characters per byte (two digits and a colon) is one more than the result needs.
  out.reserve(hardware_address.size() * 3);
  for (std::size_t i = 0; i < hardware_address.size(); ++i) {
    if (i > 0) out.push_back(':');
    // Zero-padded to two digits, so 0x0a gives "0a" and never "a".
    fmt::format_to(std::back_inserter(out), "{:02x}", hardware_address[i]);
  }
  return out;
}

base::Result<OutboundInterface> MatchOutboundInterface(
    const IPAddress& outbound, const std::vector<NetInterface>& interfaces) {
  for (const NetInterface& iface : interfaces) {
    // Loopback and tunnel interfaces have no (or no Ethernet-sized) hardware address.
    if (iface.hardware_address.size() < 6) continue;
    // Uses the defaulted byte-wise equality, which is why both sides must use the mapped form for
    // IPv4.
    if (std::find(iface.addresses.begin(), iface.addresses.end(), outbound) !=
        iface.addresses.end()) {
      return OutboundInterface{FormatMACAddress(iface.hardware_address), iface.name};
    }
  }
  return base::Fail(base::Errorf("no MAC address found for outbound interface"));
}

base::Result<IPAddress> OutboundAddress() {
  const std::string dial = fmt::format("dial udp {}:{}", kOutboundTarget, kOutboundPort);
  // ScopedFd closes the socket on every return below. SOCK_CLOEXEC keeps it out of child
  // processes.
  platform::ScopedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0)
    return base::Fail(base::Errorf("{}: socket: {}", dial, base::ErrnoText(errno)));

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kOutboundPort);
  ::inet_pton(AF_INET, kOutboundTarget, &remote.sin_addr);
  // Connecting a UDP socket only selects the route and the source address; nothing is sent.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    return base::Fail(base::Errorf("{}: connect: {}", dial, base::ErrnoText(errno)));
  }

  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // connect fixed the kernel's source address, and getsockname reads it back.
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::Fail(base::Errorf("{}: getsockname: {}", dial, base::ErrnoText(errno)));
  }
  std::array<uint8_t, 4> bytes{};
  // sin_addr is already in network order, which matches the byte order FromV4 expects.
  std::memcpy(bytes.data(), &local.sin_addr, bytes.size());
  return IPAddress::FromV4(bytes);
}

base::Result<std::string> GetMacAddress() {
  logging::Logger& log = UtilsLog();
  log.Info("Getting MAC address");

  base::Result<IPAddress> outbound = OutboundAddress();
  if (!outbound) {
    // Only this step's error is wrapped; enumeration and match errors pass through unchanged.
    return base::Fail(base::Wrap("failed to determine outbound interface", outbound.error()));
  }
  log.Info("Outbound interface IP: {}", outbound->ToString());

  base::Result<std::vector<NetInterface>> interfaces = ListInterfaces();
  if (!interfaces) return base::Fail(interfaces.error());

  base::Result<OutboundInterface> found = MatchOutboundInterface(*outbound, *interfaces);
  if (!found) return base::Fail(found.error());
  log.Info("Found MAC address: {} on interface {}", found->mac_address, found->name);
  return found->mac_address;
}

}  // namespace tavik::utils
