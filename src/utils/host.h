// The host's identity towards the backend: the MAC address of the network interface that carries
// the outbound traffic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::utils {

// An IPv4 or IPv6 address, kept in the 16-byte form with IPv4 as its IPv4-mapped IPv6 address
// (::ffff:a.b.c.d), so that an IPv4 address equals its mapped form.
class IPAddress {
 public:
  IPAddress() = default;
  [[nodiscard]] static IPAddress FromV4(const std::array<uint8_t, 4>& bytes);
  [[nodiscard]] static IPAddress FromV6(const std::array<uint8_t, 16>& bytes);
  // Parses dotted IPv4 or IPv6 text; nullopt when `text` is neither.
  [[nodiscard]] static std::optional<IPAddress> Parse(std::string_view text);

  // Dotted form for IPv4 and IPv4-mapped addresses, RFC 5952 text for other IPv6 addresses.
  [[nodiscard]] std::string ToString() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// The processor architecture this executable was built for, in the backend's words: "amd64",
// "arm64", or else the machine name from uname ("unknown" when that fails). Thread-safe.
[[nodiscard]] std::string CPUArch();

// One network interface as the operating system lists it.
struct NetInterface {
  std::string name;
  std::vector<uint8_t> hardware_address;  // empty for loopback and tunnel interfaces
  std::vector<IPAddress> addresses;
};

// The bytes as lower-case hexadecimal pairs joined by ":" ("02:ab:cd:00:00:01").
[[nodiscard]] std::string FormatMACAddress(const std::vector<uint8_t>& hardware_address);

// The interface found to carry the outbound address.
struct OutboundInterface {
  std::string mac_address;  // FormatMACAddress of its hardware address
  std::string name;
};

// Finds the interface that holds `outbound`: the first of `interfaces` (in the given order) with a
// hardware address of at least 6 bytes and an address equal to `outbound`. Fails with
// "no MAC address found for outbound interface". Pure; thread-safe.
[[nodiscard]] base::Result<OutboundInterface> MatchOutboundInterface(
    const IPAddress& outbound, const std::vector<NetInterface>& interfaces);

// The host's network interfaces with their hardware and IP addresses, in the order of the
// operating system (by interface index). Fails with the system's error when enumeration fails.
// Implemented per operating system. Thread-safe.
[[nodiscard]] base::Result<std::vector<NetInterface>> ListInterfaces();

// The local address the operating system chooses for traffic to 8.8.8.8:80: a UDP socket is
// connected there (which sends no packet) and its local address read. The socket is closed before
// returning. Fails with "dial udp 8.8.8.8:80: <cause>", for example when there is no route.
[[nodiscard]] base::Result<IPAddress> OutboundAddress();

// The MAC address of the interface that carries outbound traffic (see OutboundAddress and
// MatchOutboundInterface), as lower-case colon-separated text. Sends nothing on the network.
// Fails with "failed to determine outbound interface: <cause>" when no outbound address can be
// chosen, with the enumeration error when the interfaces cannot be listed, and with
// "no MAC address found for outbound interface" when no interface with a hardware address holds
// the outbound address. Thread-safe; nothing is cached.
[[nodiscard]] base::Result<std::string> GetMacAddress();

}  // namespace tavik::utils
