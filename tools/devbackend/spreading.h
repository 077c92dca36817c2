// Spreading of the polls of a fleet: the development backend's option to hand each supervisor the
// configured interval shortened so that its next poll lands on a slot of its own. A host's slot is
// a stable offset into the interval, taken from its identity, so a fleet whose polls bunched up
// (after an outage, every host comes back within the back-off's last step) is spread evenly
// over the interval again after one poll of each host, and stays so.
//
// Header-only and pure: the fleet simulator (bench/fleet) uses the same rule as the backend.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavik::devbackend {

// The shortest interval a supervisor takes; shorter ones are raised to it.
inline constexpr std::int64_t kSpreadMinInterval = 30;
// The longest; longer ones are lowered to it, so no grid of a longer period would hold.
inline constexpr std::int64_t kSpreadMaxInterval = 3600;

// A well-mixed 64-bit value of `x` (the splitmix64 finaliser): consecutive IDs land far apart.
[[nodiscard]] constexpr std::uint64_t SpreadMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The key of a host: its supervisor ID when it has one (not 0), else its host name.
[[nodiscard]] constexpr std::uint64_t SpreadKey(std::int64_t supervisor_id,
                                                std::string_view hostname) {
  if (supervisor_id != 0) return SpreadMix(static_cast<std::uint64_t>(supervisor_id));
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (char c : hostname) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return SpreadMix(h);
}

// The interval to hand to the host `key` that asks at `now_sec` (seconds on any fixed epoch, the
// same for every host) when the configured interval is `interval` seconds: the time to the host's
// next slot, slots being `interval` apart at the offset SpreadKey % interval. Never longer than
// `interval` and never below kSpreadMinInterval; a host asking right on its slot gets the whole
// interval. Intervals outside 31..3600 s are handed out as they are.
[[nodiscard]] constexpr std::int64_t SpreadInterval(std::int64_t interval, std::uint64_t key,
                                                    std::int64_t now_sec) {
  if (interval <= kSpreadMinInterval || interval > kSpreadMaxInterval) return interval;
  const std::int64_t slot = static_cast<std::int64_t>(key % static_cast<std::uint64_t>(interval));
  std::int64_t to_slot = (slot - now_sec % interval + 2 * interval) % interval;
  if (to_slot == 0) to_slot = interval;
  return to_slot < kSpreadMinInterval ? kSpreadMinInterval : to_slot;
}

}  // namespace tavik::devbackend
