// Interface enumeration on Linux: getifaddrs lists every link once as an AF_PACKET entry (carrying
// the hardware address), in interface-index order, followed by the IPv4 and IPv6 addresses.

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "utils/host.h"

namespace tavik::utils {

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// An IPv4 address may carry a label such as "eth0:1"; device names never contain ':', so the
// part before it names the device the address belongs to.
std::string_view DeviceName(const char* name) {
  std::string_view s(name);
  return s.substr(0, s.find(':'));
}

}  // namespace

base::Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return base::Fail(base::ErrnoError("getifaddrs", errno));
  }
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  std::vector<NetInterface> interfaces;
  auto find_or_add = [&interfaces](std::string_view name) -> NetInterface& {
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [name](const NetInterface& i) { return i.name == name; });
    if (it != interfaces.end()) return *it;
    interfaces.push_back(NetInterface{std::string(name), {}, {}});
    return interfaces.back();
  };

  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetInterface& iface = find_or_add(DeviceName(ifa->ifa_name));
    if (ifa->ifa_addr == nullptr) continue;
    switch (ifa->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
        iface.hardware_address.assign(ll->sll_addr, ll->sll_addr + len);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        std::array<uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
        iface.addresses.push_back(IPAddress::FromV4(bytes));
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
        iface.addresses.push_back(IPAddress::FromV6(bytes));
        break;
      }
      default:
        break;
    }
  }
  return interfaces;
}

}  // namespace tavik::utils
